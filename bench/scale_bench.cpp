// scaleDown of the 1920x1080 desktop fixture to 1280 wide, beside a plain
// per-pixel loop with divisions and beside a memcpy of the narrowed image into
// a new buffer (the cost floor of making the new image).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/codec/scale.h"

namespace {

// This machine is shared: repetitions report their minimum beside the median,
// the run least disturbed by others.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

using farlook::platform::PixelBuffer;
using farlook::platform::RGBAImage;

constexpr int64_t kWidth = 1920, kHeight = 1080, kMaxWidth = 1280, kNewHeight = 720;

std::string fixtureDir() {
  const char* env = std::getenv("FARLOOK_FIXTURE_DIR");
  return env != nullptr ? env : FARLOOK_FIXTURE_DIR;
}

std::shared_ptr<const RGBAImage> fixture() {
  static const std::shared_ptr<const RGBAImage> img = [] {
    auto out = std::make_shared<RGBAImage>();
    std::ifstream in(fixtureDir() + "/desktop-1920x1080.rgba", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != static_cast<size_t>(kWidth * kHeight * 4)) return std::shared_ptr<RGBAImage>();
    out->Pixels.assign(bytes.begin(), bytes.end());
    out->Stride = kWidth * 4;
    out->Bounds = {{0, 0}, {kWidth, kHeight}};
    return out;
  }();
  return img;
}

void BM_ScaleDown(benchmark::State& state) {
  auto src = fixture();
  if (!src) return state.SkipWithError("desktop-1920x1080.rgba not found (FARLOOK_FIXTURE_DIR)");
  for (auto _ : state) {
    auto out = farlook::host::scaleDown(src, kMaxWidth);
    benchmark::DoNotOptimize(out->Pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * kMaxWidth * kNewHeight * 4);
}
BENCHMARK(BM_ScaleDown)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// An uneven ratio (1366x768, the fixture's top-left part, to 1280x719): every
// group of columns has its own lanes, read from the table.
void BM_ScaleDownUneven(benchmark::State& state) {
  auto full = fixture();
  if (!full) return state.SkipWithError("desktop-1920x1080.rgba not found (FARLOOK_FIXTURE_DIR)");
  auto part = std::make_shared<RGBAImage>(*full);
  part->Bounds = {{0, 0}, {1366, 768}};
  std::shared_ptr<const RGBAImage> src = part;
  for (auto _ : state) {
    auto out = farlook::host::scaleDown(src, kMaxWidth);
    benchmark::DoNotOptimize(out->Pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * kMaxWidth * 719 * 4);
}
BENCHMARK(BM_ScaleDownUneven)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The plain kind: positions worked out per pixel with divisions, bytes copied
// one by one.
void BM_PlainScaleLoop(benchmark::State& state) {
  auto src = fixture();
  if (!src) return state.SkipWithError("desktop-1920x1080.rgba not found (FARLOOK_FIXTURE_DIR)");
  for (auto _ : state) {
    const int64_t w = src->width(), h = src->height();
    const auto nh = static_cast<int64_t>(static_cast<double>(h) * (static_cast<double>(kMaxWidth) / w));
    PixelBuffer out(static_cast<size_t>(kMaxWidth * nh * 4));
    for (int64_t y = 0; y < nh; ++y) {
      for (int64_t x = 0; x < kMaxWidth; ++x) {
        const int64_t sx = (x * w) / kMaxWidth;
        const int64_t sy = (y * h) / nh;
        for (int64_t b = 0; b < 4; ++b) {
          out[static_cast<size_t>(y * kMaxWidth * 4 + x * 4 + b)] =
              src->Pixels[static_cast<size_t>(sy * src->Stride + sx * 4 + b)];
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kMaxWidth * kNewHeight * 4);
}
BENCHMARK(BM_PlainScaleLoop)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The narrowed image itself, made once: what the memcpy baseline copies. Its
// own buffer, so that copying it does not bring the fixture's rows into the
// cache for the next scaleDown, nor the other way round.
std::shared_ptr<const RGBAImage> narrowed() {
  static const std::shared_ptr<const RGBAImage> img = [] {
    auto src = fixture();
    return src ? farlook::host::scaleDown(src, kMaxWidth) : src;
  }();
  return img;
}

void BM_MemcpyNarrowedImage(benchmark::State& state) {
  auto src = narrowed();
  if (!src) return state.SkipWithError("desktop-1920x1080.rgba not found (FARLOOK_FIXTURE_DIR)");
  const size_t bytes = static_cast<size_t>(kMaxWidth * kNewHeight * 4);
  for (auto _ : state) {
    PixelBuffer out(bytes);
    std::memcpy(out.data(), src->Pixels.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyNarrowedImage)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The target, measured in pairs: each iteration makes the narrowed image both
// ways, scaleDown and a memcpy of the narrowed image, in turns which one goes
// first, and the ratio of the two sums is reported. On a shared machine the
// memory bandwidth that neighbours leave changes from second to second;
// paired runs see the same conditions, where separate benchmarks do not.
void BM_ScaleDownOverMemcpy(benchmark::State& state) {
  auto src = fixture();
  auto small = narrowed();
  if (!src || !small) return state.SkipWithError("desktop-1920x1080.rgba not found (FARLOOK_FIXTURE_DIR)");
  using Clock = std::chrono::steady_clock;
  const size_t bytes = static_cast<size_t>(kMaxWidth * kNewHeight * 4);
  const auto timed = [&](bool scaling) {
    const auto t0 = Clock::now();
    if (scaling) {
      auto out = farlook::host::scaleDown(src, kMaxWidth);
      benchmark::DoNotOptimize(out->Pixels.data());
    } else {
      PixelBuffer out(bytes);
      std::memcpy(out.data(), small->Pixels.data(), bytes);
      benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double>(Clock::now() - t0);
  };
  std::chrono::duration<double> scaled{}, copied{};
  bool scaleFirst = false;
  for (auto _ : state) {
    scaleFirst = !scaleFirst;
    std::chrono::duration<double> s{}, c{};
    if (scaleFirst) {
      s = timed(true);
      c = timed(false);
    } else {
      c = timed(false);
      s = timed(true);
    }
    scaled += s;
    copied += c;
    state.SetIterationTime(s.count());
  }
  state.counters["scale_us"] = benchmark::Counter(scaled.count() * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["memcpy_us"] = benchmark::Counter(copied.count() * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = scaled.count() / copied.count();
}
BENCHMARK(BM_ScaleDownOverMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

}  // namespace
