#include "host/i420.h"

#include <cstddef>

namespace farlook::host {

namespace {

// Fixed-point BT.601, limited range, on 8-bit channels:
//   Y = (66 R + 129 G + 25 B + 128) / 256 + 16
//   U = (-38 R - 74 G + 112 B + 128) / 256 + 128
//   V = (112 R - 94 G - 18 B + 128) / 256 + 128
// Luma stays below 65536 before the shift, so the loop runs in 16-bit lanes.
// Chroma works on the sum of the 2x2 block (four times the mean), hence the
// shift by 10 and the offsets scaled by four; the sum never goes negative.
constexpr int kLumaBias = 128 + (16 << 8);
constexpr int kChromaBias = 512 + (128 << 10);

// The rows are plain loops over fixed channel offsets that the compiler turns
// into vector code; the templates give it the offsets as constants.
template <int R, int G, int B>
void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int width) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src + 4 * x;
    dst[x] = static_cast<uint8_t>((66 * p[R] + 129 * p[G] + 25 * p[B] + kLumaBias) >> 8);
  }
}

template <int R, int G, int B>
void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
               uint8_t* __restrict u, uint8_t* __restrict v, int width) {
  const int pairs = width / 2;
  for (int x = 0; x < pairs; ++x) {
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

bool convertToI420(const platform::RGBAImage& picture, int width, int height,
                   const I420Planes& out) {
  if (width <= 0 || height <= 0) return false;
  if (picture.width() < width || picture.height() < height) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
  if (picture.Stride < 0 || static_cast<uint64_t>(picture.Stride) < rowBytes) return false;
  const uint64_t need =
      static_cast<uint64_t>(height - 1) * static_cast<uint64_t>(picture.Stride) + rowBytes;
  if (picture.pixels() == nullptr || picture.pixelBytes() < need) return false;
  if (picture.Order == platform::PixelOrder::BGRX) {
    convert<2, 1, 0>(picture.pixels(), picture.Stride, width, height, out);
  } else {
    convert<0, 1, 2>(picture.pixels(), picture.Stride, width, height, out);
  }
  return true;
}

}  // namespace farlook::host
