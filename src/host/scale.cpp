// Nearest-neighbour narrowing of a frame. The sampling positions are the
// truncating integer ones (x * w / maxWidth, y * h / newHeight); the columns are
// worked out once per call into a table, so the inner loop is a gather of 4-byte
// copies along one source row. Where the processor has AVX2, groups of four to
// eight destination pixels come out of one 32-byte load by a lane permutation,
// which keeps the narrowing close to the speed of copying the bytes.
#include "host/scale.h"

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

// True when every row the sampling may read lies inside the pixel bytes.
bool coversRows(const RGBAImage& img, int64_t w, int64_t h) {
  if (img.Stride < 0) return false;
  const auto size = static_cast<int64_t>(img.Pixels.size());
  return (h - 1) * img.Stride + w * 4 <= size;
}

// The vector path serves a row in groups of K destination pixels (4 <= K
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
      const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + g * inStep));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(drow + g * outStep), _mm256_permutevar8x32_epi32(window, lanes));
    }
    return;
  }
  const Group* groups = plan.Groups.data();
  for (size_t g = 0; g < n; ++g) {
    const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + size_t{groups[g].Base} * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(drow + g * outStep),
                        _mm256_permutevar8x32_epi32(window, loadLanes(groups[g].Lanes)));
  }
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

std::shared_ptr<const RGBAImage> scaleDown(std::shared_ptr<const RGBAImage> src, int64_t maxWidth) {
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

  std::vector<size_t> columns(static_cast<size_t>(maxWidth));
  for (int64_t x = 0; x < maxWidth; ++x) {
    columns[static_cast<size_t>(x)] = static_cast<size_t>((x * w) / maxWidth * 4);
  }

  RowPlan plan;
#ifdef FARLOOK_SCALE_AVX2
  if (haveAVX2()) plan = planRow(columns, w);
#endif
  // Destination columns below `first` come from the groups.
  const size_t first = plan.Groups.size() * plan.K;

  const uint8_t* const srcBase = src->Pixels.data();
  uint8_t* const dstBase = out->Pixels.data();
  const size_t* const cols = columns.data();
  const size_t width = static_cast<size_t>(maxWidth);
  for (int64_t y = 0; y < newHeight; ++y) {
    const int64_t sy = (y * h) / newHeight;
    const uint8_t* const srow = srcBase + sy * src->Stride;
    uint8_t* const drow = dstBase + y * out->Stride;
#ifdef FARLOOK_SCALE_AVX2
    if (!plan.Groups.empty()) sampleGroupsAVX2(srow, drow, plan);
#endif
    for (size_t x = first; x < width; ++x) {
      std::memcpy(drow + x * 4, srow + cols[x], 4);
    }
  }
  return out;
}

}  // namespace farlook::host
