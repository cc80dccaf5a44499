#include "host/codec/i420.h"

#include <cstddef>

// SSE2 is part of every x86-64 processor, so this path needs no detection.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FARLOOK_I420_SSE2 1
#endif

namespace farlook::host {

namespace {

// Fixed-point BT.601, limited range, on 8-bit channels:
//   Y = (66 R + 129 G + 25 B + 128) / 256 + 16
//   U = (-38 R - 74 G + 112 B + 128) / 256 + 128
//   V = (112 R - 94 G - 18 B + 128) / 256 + 128
// Chroma works on the sum of the 2x2 block (four times the mean), hence the
// shift by 10 and the offsets scaled by four; the sum never goes negative.
constexpr int kLumaBias = 128 + (16 << 8);
constexpr int kChromaBias = 512 + (128 << 10);

// Each row is done sixteen pixels at a time with SSE2 (multiply-adds of the
// byte weights), the rest of it by the plain loop; both give the same bytes.
// The templates give the channel offsets as constants.
#ifdef FARLOOK_I420_SSE2
// The weights of one pixel's four bytes, twice, for _mm_madd_epi16.
template <int R, int G, int B>
__m128i weights(int16_t r, int16_t g, int16_t b) {
  int16_t k[4] = {0, 0, 0, 0};
  k[R] = r;
  k[G] = g;
  k[B] = b;
  return _mm_setr_epi16(k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]);
}

// [a0+a1, a2+a3, b0+b1, b2+b3] of 32-bit lanes.
inline __m128i pairSums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// The weighted sums of four pixels' bytes (16-bit lanes in, one 32-bit sum a pixel out).
inline __m128i weighted4(__m128i lo, __m128i hi, __m128i k) {
  return pairSums(_mm_madd_epi16(lo, k), _mm_madd_epi16(hi, k));
}

// Sixteen pixels a step; returns how many pixels it did.
template <int R, int G, int B>
int lumaRowVector(const uint8_t* __restrict src, uint8_t* __restrict dst, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k = weights<R, G, B>(66, 129, 25);
  const __m128i bias = _mm_set1_epi32(kLumaBias);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i y[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16 * i));
      const __m128i sum = weighted4(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero), k);
      y[i] = _mm_srai_epi32(_mm_add_epi32(sum, bias), 8);
    }
    const __m128i out = _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
  }
  return x;
}

// Eight 2x2 blocks a step; returns how many blocks it did.
template <int R, int G, int B>
int chromaRowVector(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict u,
                    uint8_t* __restrict v, int pairs) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ku = weights<R, G, B>(-38, -74, 112);
  const __m128i kv = weights<R, G, B>(112, -94, -18);
  const __m128i bias = _mm_set1_epi32(kChromaBias);
  int x = 0;
  for (; x + 8 <= pairs; x += 8) {
    __m128i su[4], sv[4];
    for (int i = 0; i < 4; ++i) {
      // Two blocks: the column sums of their four pixels.
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8 * x + 16 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 8 * x + 16 * i));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      su[i] = weighted4(lo, hi, ku);  // left and right column of each block
      sv[i] = weighted4(lo, hi, kv);
    }
    const __m128i u0 = _mm_srai_epi32(_mm_add_epi32(pairSums(su[0], su[1]), bias), 10);
    const __m128i u1 = _mm_srai_epi32(_mm_add_epi32(pairSums(su[2], su[3]), bias), 10);
    const __m128i v0 = _mm_srai_epi32(_mm_add_epi32(pairSums(sv[0], sv[1]), bias), 10);
    const __m128i v1 = _mm_srai_epi32(_mm_add_epi32(pairSums(sv[2], sv[3]), bias), 10);
    const __m128i uu = _mm_packs_epi32(u0, u1);
    const __m128i vv = _mm_packs_epi32(v0, v1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x), _mm_packus_epi16(uu, uu));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x), _mm_packus_epi16(vv, vv));
  }
  return x;
}
#endif

template <int R, int G, int B>
void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int width) {
  int x = 0;
#ifdef FARLOOK_I420_SSE2
  x = lumaRowVector<R, G, B>(src, dst, width);
#endif
  for (; x < width; ++x) {
    const uint8_t* p = src + 4 * x;
    dst[x] = static_cast<uint8_t>((66 * p[R] + 129 * p[G] + 25 * p[B] + kLumaBias) >> 8);
  }
}

template <int R, int G, int B>
void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict u,
               uint8_t* __restrict v, int width) {
  const int pairs = width / 2;
  int x = 0;
#ifdef FARLOOK_I420_SSE2
  x = chromaRowVector<R, G, B>(top, bottom, u, v, pairs);
#endif
  for (; x < pairs; ++x) {
    const uint8_t* a = top + 8 * x;
    const uint8_t* b = bottom + 8 * x;
    const int r = a[R] + a[4 + R] + b[R] + b[4 + R];
    const int g = a[G] + a[4 + G] + b[G] + b[4 + G];
    const int bl = a[B] + a[4 + B] + b[B] + b[4 + B];
    u[x] = static_cast<uint8_t>((112 * bl - 38 * r - 74 * g + kChromaBias) >> 10);
    v[x] = static_cast<uint8_t>((112 * r - 94 * g - 18 * bl + kChromaBias) >> 10);
  }
  if (width & 1) {
    const uint8_t* a = top + 8 * pairs;
    const uint8_t* b = bottom + 8 * pairs;
    const int r = 2 * (a[R] + b[R]);
    const int g = 2 * (a[G] + b[G]);
    const int bl = 2 * (a[B] + b[B]);
    u[pairs] = static_cast<uint8_t>((112 * bl - 38 * r - 74 * g + kChromaBias) >> 10);
    v[pairs] = static_cast<uint8_t>((112 * r - 94 * g - 18 * bl + kChromaBias) >> 10);
  }
}

template <int R, int G, int B>
void convert(const uint8_t* src, int64_t stride, int width, int height, const I420Planes& out) {
  for (int y = 0; y < height; y += 2) {
    const uint8_t* top = src + static_cast<int64_t>(y) * stride;
    const bool pair = y + 1 < height;
    const uint8_t* bottom = pair ? top + stride : top;
    lumaRow<R, G, B>(top, out.Y + static_cast<int64_t>(y) * out.StrideY, width);
    if (pair) lumaRow<R, G, B>(bottom, out.Y + static_cast<int64_t>(y + 1) * out.StrideY, width);
    const int64_t c = y / 2;
    chromaRow<R, G, B>(top, bottom, out.U + c * out.StrideU, out.V + c * out.StrideV, width);
  }
}

}  // namespace

bool convertToI420(const platform::RGBAImage& picture, int width, int height, const I420Planes& out) {
  if (width <= 0 || height <= 0) return false;
  if (picture.width() < width || picture.height() < height) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
  if (picture.Stride < 0 || static_cast<uint64_t>(picture.Stride) < rowBytes) return false;
  const uint64_t need = static_cast<uint64_t>(height - 1) * static_cast<uint64_t>(picture.Stride) + rowBytes;
  if (picture.pixels() == nullptr || picture.pixelBytes() < need) return false;
  if (picture.Order == platform::PixelOrder::BGRX) {
    convert<2, 1, 0>(picture.pixels(), picture.Stride, width, height, out);
  } else {
    convert<0, 1, 2>(picture.pixels(), picture.Stride, width, height, out);
  }
  return true;
}

bool convertAreaToI420(const platform::RGBAImage& picture, int x, int y, int width, int height, const I420Planes& out) {
  if (x < 0 || y < 0 || (x & 1) || (y & 1) || width <= 0 || height <= 0) return false;
  if (picture.width() < int64_t{x} + width || picture.height() < int64_t{y} + height) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(x + width) * 4;
  if (picture.Stride < 0 || static_cast<uint64_t>(picture.Stride) < rowBytes) return false;
  const uint64_t need = static_cast<uint64_t>(y + height - 1) * static_cast<uint64_t>(picture.Stride) + rowBytes;
  if (picture.pixels() == nullptr || picture.pixelBytes() < need) return false;
  const uint8_t* src = picture.pixels() + static_cast<int64_t>(y) * picture.Stride + int64_t{x} * 4;
  const I420Planes at{out.Y + y * out.StrideY + x,
                      out.U + y / 2 * out.StrideU + x / 2,
                      out.V + y / 2 * out.StrideV + x / 2,
                      out.StrideY,
                      out.StrideU,
                      out.StrideV};
  if (picture.Order == platform::PixelOrder::BGRX) {
    convert<2, 1, 0>(src, picture.Stride, width, height, at);
  } else {
    convert<0, 1, 2>(src, picture.Stride, width, height, at);
  }
  return true;
}

}  // namespace farlook::host
