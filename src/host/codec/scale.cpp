// Nearest-neighbour narrowing of a frame. The sampling positions are the
// truncating integer ones (x * w / maxWidth, y * h / newHeight); the columns are
// worked out into a table, kept for the next frame of the same size, so the
// inner loop is a gather of 4-byte copies along one source row. Where the processor has AVX-512, sixteen
// destination pixels at a time come out of a window of 32 source pixels by one
// two-source permutation and one 64-byte store; with AVX2, groups of four to
// eight out of one 32-byte load. That keeps the narrowing close to the speed
// of copying the bytes: what it costs beyond a memcpy is reading the source
// rows, which are longer than the new ones.
#include "host/codec/scale.h"
#include "host/codec/scale_testing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define FARLOOK_SCALE_AVX2 1
#endif

namespace farlook::host {

using platform::RGBAImage;

namespace {

// The new height is computed as h * (maxWidth / w) in doubles, in that order:
// h * maxWidth / w can come out one row taller when the rounded quotient falls
// just below the exact one (1280x720 at 896 gives 503, not 504).
int64_t narrowedHeight(int64_t w, int64_t h, int64_t maxWidth) {
  const double quotient = static_cast<double>(maxWidth) / static_cast<double>(w);
  return static_cast<int64_t>(static_cast<double>(h) * quotient);
}

// i * from / to for i = 0, 1, 2, ..., truncated, without a division per step:
// i * from == Whole * to + Part holds throughout, with 0 <= Part < to.
class TruncatingSteps {
 public:
  TruncatingSteps(int64_t from, int64_t to) : to_(to), stepWhole_(from / to), stepPart_(from % to) {}
  int64_t next() {
    const int64_t current = whole_;
    whole_ += stepWhole_;
    part_ += stepPart_;
    if (part_ >= to_) {
      part_ -= to_;
      ++whole_;
    }
    return current;
  }

 private:
  int64_t to_, stepWhole_, stepPart_;
  int64_t whole_ = 0, part_ = 0;
};

// True when every row the sampling may read lies inside the pixel bytes.
bool coversRows(const RGBAImage& img, int64_t w, int64_t h) {
  if (img.Stride < 0) return false;
  const auto size = static_cast<int64_t>(img.pixelBytes());
  return (h - 1) * img.Stride + w * 4 <= size;
}

// The AVX2 road serves a row in groups of K destination pixels (4 <= K
// <= 8), each group taken from one window of eight source pixels by a lane
// permutation and written with one 32-byte store. Lanes beyond K hold pixels
// that the next group overwrites, so stores run in order along the row and
// never past its end. Groups whose window would pass the end of the source row
// are left to the scalar loop: nothing is read outside the row.
struct Group {
  uint32_t Base;  // first source pixel of the window
  uint8_t Lanes[8];
};

struct RowPlan {
  size_t K = 0;
  std::vector<Group> Groups;
  // Every group with the same lanes and the windows a fixed step apart (3:2,
  // 2:1 and other small ratios): no table is read in the loop.
  bool Uniform = false;
  size_t Step = 0;
};

// The groups of K columns, or none when some group's columns do not fit in
// one window.
std::vector<Group> groupColumns(const std::vector<size_t>& columns, int64_t w, size_t k) {
  std::vector<Group> groups;
  const size_t width = columns.size();
  if (width < 8) return groups;
  // The last store of a group ends 32 bytes after its first destination pixel.
  const size_t count = (width - 8) / k + 1;
  groups.reserve(count);
  for (size_t g = 0; g < count; ++g) {
    const size_t base = columns[g * k] / 4;
    if (base + 8 > static_cast<size_t>(w)) break;
    Group group{static_cast<uint32_t>(base), {0, 0, 0, 0, 0, 0, 0, 0}};
    for (size_t i = 0; i < k; ++i) {
      const size_t lane = columns[g * k + i] / 4 - base;
      if (lane > 7) return {};
      group.Lanes[i] = static_cast<uint8_t>(lane);
    }
    groups.push_back(group);
  }
  return groups;
}

RowPlan planRow(const std::vector<size_t>& columns, int64_t w) {
  RowPlan plan;
  if (w > (int64_t{1} << 30)) return plan;
  for (size_t k = 8; k >= 4; --k) {
    plan.Groups = groupColumns(columns, w, k);
    if (!plan.Groups.empty()) {
      plan.K = k;
      break;
    }
  }
  if (plan.Groups.size() >= 2) {
    plan.Step = plan.Groups[1].Base;
    plan.Uniform = true;
    for (size_t g = 0; g < plan.Groups.size() && plan.Uniform; ++g) {
      plan.Uniform = std::memcmp(plan.Groups[g].Lanes, plan.Groups[0].Lanes, 8) == 0 &&
                     plan.Groups[g].Base == g * plan.Step;
    }
  }
  return plan;
}

#ifdef FARLOOK_SCALE_AVX2
// Reading the source rows is what the narrowing waits on. The hardware
// prefetcher loses its stream at every skipped row; asking for the bytes this
// far ahead along the row keeps the reads coming (a prefetch never faults,
// so running past the row's end is harmless).
constexpr size_t kPrefetchAhead = 512;

__attribute__((target("avx2"))) __m256i loadLanes(const uint8_t* lanes) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes)));
}

__attribute__((target("avx2"))) void sampleGroupsAVX2(const uint8_t* srow, uint8_t* drow, const RowPlan& plan) {
  const size_t n = plan.Groups.size();
  const size_t outStep = plan.K * 4;
  if (plan.Uniform) {
    const __m256i lanes = loadLanes(plan.Groups[0].Lanes);
    const size_t inStep = plan.Step * 4;
    for (size_t g = 0; g < n; ++g) {
      _mm_prefetch(reinterpret_cast<const char*>(srow + g * inStep) + kPrefetchAhead, _MM_HINT_T0);
      const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + g * inStep));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(drow + g * outStep), _mm256_permutevar8x32_epi32(window, lanes));
    }
    return;
  }
  const Group* groups = plan.Groups.data();
  for (size_t g = 0; g < n; ++g) {
    _mm_prefetch(reinterpret_cast<const char*>(srow + size_t{groups[g].Base} * 4) + kPrefetchAhead, _MM_HINT_T0);
    const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + size_t{groups[g].Base} * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(drow + g * outStep),
                        _mm256_permutevar8x32_epi32(window, loadLanes(groups[g].Lanes)));
  }
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The AVX-512 road: groups of K destination pixels (16, or 8 when the source
// steps are too long for 16 to fit), each taken from the 32 source pixels that
// start at its first column. Unlike the AVX2 road it serves the whole row: the
// groups at the end of the row read and write through masks, which touch no
// byte outside the row.
struct WideGroup {
  uint32_t Base;  // first source pixel of the window
  std::array<uint8_t, 16> Lanes;
};

struct WidePlan {
  size_t K = 0;
  std::vector<WideGroup> Groups;
  // Groups below Inner have their window and all K columns inside the row.
  size_t Inner = 0;
  bool Uniform = false;
  size_t Step = 0;
  // When the columns past the inner groups fit in one window that ends with
  // the row, they come from End, stored at the last K destination pixels
  // (again over some that the inner groups wrote, with the same values):
  // no masks in the loop.
  bool HasEnd = false;
  WideGroup End{};
};

WidePlan planWide(const std::vector<size_t>& columns, int64_t w) {
  WidePlan plan;
  if (w > (int64_t{1} << 30)) return plan;
  const size_t width = columns.size();
  for (const size_t k : {size_t{16}, size_t{8}}) {
    const size_t count = (width + k - 1) / k;
    std::vector<WideGroup> groups;
    groups.reserve(count);
    bool fits = true;
    for (size_t g = 0; g < count && fits; ++g) {
      const size_t first = g * k;
      const size_t end = std::min(width, first + k);
      WideGroup group{static_cast<uint32_t>(columns[first] / 4), {}};
      for (size_t i = first; i < end && fits; ++i) {
        const size_t lane = columns[i] / 4 - group.Base;
        fits = lane < 32;
        group.Lanes[i - first] = static_cast<uint8_t>(lane);
      }
      groups.push_back(group);
    }
    if (!fits) continue;
    plan.K = k;
    plan.Groups = std::move(groups);
    while (plan.Inner < count && int64_t{plan.Groups[plan.Inner].Base} + 32 <= w && (plan.Inner + 1) * k <= width) {
      ++plan.Inner;
    }
    const size_t done = plan.Inner * k;
    if (done < width && width - done <= k && width >= k && w >= 32) {
      plan.End.Base = static_cast<uint32_t>(w - 32);
      plan.HasEnd = true;
      for (size_t i = 0; i < k && plan.HasEnd; ++i) {
        const size_t column = columns[width - k + i] / 4;
        plan.HasEnd = column >= plan.End.Base && column - plan.End.Base < 32;
        plan.End.Lanes[i] = static_cast<uint8_t>(column - plan.End.Base);
      }
    }
    if (plan.Inner >= 2) {
      plan.Step = plan.Groups[1].Base;
      plan.Uniform = true;
      for (size_t g = 0; g < plan.Inner && plan.Uniform; ++g) {
        plan.Uniform = plan.Groups[g].Lanes == plan.Groups[0].Lanes && plan.Groups[g].Base == g * plan.Step;
      }
    }
    return plan;
  }
  return plan;
}

__attribute__((target("avx512f"))) inline __m512i wideLanes(const WideGroup& group) {
  return _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(group.Lanes.data())));
}

__attribute__((target("avx512f"))) inline __m512i wideSample(const uint8_t* window, __m512i lanes) {
  _mm_prefetch(reinterpret_cast<const char*>(window) + kPrefetchAhead, _MM_HINT_T0);
  return _mm512_permutex2var_epi32(_mm512_loadu_si512(window), lanes, _mm512_loadu_si512(window + 64));
}

// Sixteen pixels, or the first eight of them.
template <size_t K>
__attribute__((target("avx512f"))) inline void wideStore(uint8_t* at, __m512i pixels) {
  if constexpr (K == 16) {
    _mm512_storeu_si512(at, pixels);
  } else {
    _mm512_mask_storeu_epi32(at, 0x00FF, pixels);
  }
}

template <size_t K>
__attribute__((target("avx512f"))) void sampleRowAVX512(const uint8_t* srow, uint8_t* drow, const WidePlan& plan,
                                                        size_t width, int64_t w) {
  static_assert(K == 16 || K == 8);
  const WideGroup* groups = plan.Groups.data();
  // A local bound: the stores go through byte pointers, which may alias plan.
  const size_t inner = plan.Inner;
  if (plan.Uniform) {
    const __m512i lanes = wideLanes(groups[0]);
    const size_t inStep = plan.Step * 4;
    for (size_t g = 0; g < inner; ++g) wideStore<K>(drow + g * K * 4, wideSample(srow + g * inStep, lanes));
  } else {
    for (size_t g = 0; g < inner; ++g) {
      wideStore<K>(drow + g * K * 4, wideSample(srow + size_t{groups[g].Base} * 4, wideLanes(groups[g])));
    }
  }
  if (plan.HasEnd) {
    wideStore<K>(drow + (width - K) * 4, wideSample(srow + size_t{plan.End.Base} * 4, wideLanes(plan.End)));
    return;
  }
  for (size_t g = plan.Inner; g < plan.Groups.size(); ++g) {
    const int64_t base = groups[g].Base;
    const int64_t inRow = w - base;  // source pixels from the window's start to the row's end
    const auto lowMask = static_cast<__mmask16>(inRow >= 16 ? 0xFFFF : (1u << inRow) - 1);
    const auto highMask = static_cast<__mmask16>(inRow >= 32 ? 0xFFFF : inRow > 16 ? (1u << (inRow - 16)) - 1 : 0);
    const uint8_t* window = srow + base * 4;
    const __m512i low = _mm512_maskz_loadu_epi32(lowMask, window);
    const __m512i high = _mm512_maskz_loadu_epi32(highMask, window + 64);
    const size_t count = std::min(K, width - g * K);
    _mm512_mask_storeu_epi32(drow + g * K * 4, static_cast<__mmask16>((1u << count) - 1),
                             _mm512_permutex2var_epi32(low, wideLanes(groups[g]), high));
  }
}

bool haveAVX512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}
#endif

using testing::ScaleRoad;

ScaleRoad bestRoad() {
#ifdef FARLOOK_SCALE_AVX2
  if (haveAVX512()) return ScaleRoad::AVX512;
  if (haveAVX2()) return ScaleRoad::AVX2;
#endif
  return ScaleRoad::Scalar;
}

// What depends only on the two widths: the source column of every new one
// and the vector groups. The frame loop narrows frames of one size over and
// over, so the last plan is kept for the next call on the same thread.
struct ColumnPlan {
  ScaleRoad Road = ScaleRoad::Scalar;
  int64_t W = -1;
  int64_t MaxWidth = -1;
  std::vector<size_t> Columns;  // byte offsets into a source row
  RowPlan Groups;
#ifdef FARLOOK_SCALE_AVX2
  WidePlan Wide;
#endif
};

const ColumnPlan& columnPlan(ScaleRoad road, int64_t w, int64_t maxWidth) {
  thread_local ColumnPlan plan;
  if (plan.Road == road && plan.W == w && plan.MaxWidth == maxWidth) return plan;
  plan = ColumnPlan{};
  plan.Columns.resize(static_cast<size_t>(maxWidth));
  TruncatingSteps column(w, maxWidth);
  for (size_t& c : plan.Columns) c = static_cast<size_t>(column.next() * 4);
#ifdef FARLOOK_SCALE_AVX2
  if (road == ScaleRoad::AVX512) plan.Wide = planWide(plan.Columns, w);
  // Steps too long for the wide groups fall back to the AVX2 ones.
  if (plan.Wide.K == 0 && road != ScaleRoad::Scalar) plan.Groups = planRow(plan.Columns, w);
#endif
  plan.Road = road;
  plan.W = w;
  plan.MaxWidth = maxWidth;
  return plan;
}

std::shared_ptr<const RGBAImage> narrow(ScaleRoad road, std::shared_ptr<const RGBAImage> src, int64_t maxWidth) {
  if (!src) return src;
  const int64_t w = src->width();
  const int64_t h = src->height();
  // Fits already, or nothing to sample. A negative maximum width has no
  // meaningful narrowed image, so the frame goes through unchanged.
  if (maxWidth >= w || w <= 0 || h <= 0 || maxWidth < 0) return src;
  // An image whose bytes do not cover its own bounds cannot be sampled safely.
  if (!coversRows(*src, w, h)) return src;

  const int64_t newHeight = narrowedHeight(w, h, maxWidth);

  auto out = std::make_shared<RGBAImage>();
  out->Bounds = {{0, 0}, {maxWidth, newHeight}};
  out->Stride = maxWidth * 4;
  out->Order = src->Order;
  // Every byte is written by the loop below, so no zero-fill first.
  out->Pixels.resize(static_cast<size_t>(maxWidth * newHeight * 4));
  if (newHeight <= 0 || maxWidth == 0) return out;

  const ColumnPlan& columns = columnPlan(road, w, maxWidth);
  const RowPlan& plan = columns.Groups;
#ifdef FARLOOK_SCALE_AVX2
  const WidePlan& wide = columns.Wide;
#endif
  // Destination columns below `first` come from the groups.
  const size_t first = plan.Groups.size() * plan.K;

  const uint8_t* const srcBase = src->pixels();
  uint8_t* const dstBase = out->Pixels.data();
  const size_t* const cols = columns.Columns.data();
  const size_t width = static_cast<size_t>(maxWidth);
  TruncatingSteps row(h, newHeight);
  for (int64_t y = 0; y < newHeight; ++y) {
    const int64_t sy = row.next();
    const uint8_t* const srow = srcBase + sy * src->Stride;
    uint8_t* const drow = dstBase + y * out->Stride;
#ifdef FARLOOK_SCALE_AVX2
    if (wide.K == 16) {
      sampleRowAVX512<16>(srow, drow, wide, width, w);
      continue;
    }
    if (wide.K == 8) {
      sampleRowAVX512<8>(srow, drow, wide, width, w);
      continue;
    }
    if (!plan.Groups.empty()) sampleGroupsAVX2(srow, drow, plan);
#endif
    for (size_t x = first; x < width; ++x) {
      std::memcpy(drow + x * 4, srow + cols[x], 4);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const RGBAImage> scaleDown(std::shared_ptr<const RGBAImage> src, int64_t maxWidth) {
  static const ScaleRoad road = bestRoad();
  return narrow(road, std::move(src), maxWidth);
}

namespace testing {

bool haveScaleRoad(ScaleRoad road) {
  switch (road) {
    case ScaleRoad::Scalar:
      return true;
#ifdef FARLOOK_SCALE_AVX2
    case ScaleRoad::AVX2:
      return haveAVX2();
    case ScaleRoad::AVX512:
      return haveAVX512();
#else
    default:
      return false;
#endif
  }
  return false;
}

std::shared_ptr<const RGBAImage> scaleDownVia(ScaleRoad road, std::shared_ptr<const RGBAImage> src, int64_t maxWidth) {
  return narrow(haveScaleRoad(road) ? road : ScaleRoad::Scalar, std::move(src), maxWidth);
}

}  // namespace testing

}  // namespace farlook::host
