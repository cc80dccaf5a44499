// X11 capture of the screen beside a memcpy of the same number of bytes into
// a new buffer. Needs an X display of 1920x1080 (scripts/with-xvfb gives one);
// without DISPLAY each benchmark is skipped with a message. Captures are timed
// by the clock on the wall: most of their work is the server's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/x11/x11_capture.h"

namespace {

using farlook::platform::PixelBuffer;
using farlook::platform::x11::X11Capture;

// This machine is shared: repetitions report their minimum beside the median.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

bool haveDisplay(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("DISPLAY is not set: run under scripts/with-xvfb");
    return false;
  }
  return true;
}

template <bool Frame>
void BM_X11Capture(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  X11Capture capture;
  const auto size = capture.screenSize();
  if (size.Width == 0) return state.SkipWithError("the X display cannot be opened");
  state.SetLabel(std::to_string(size.Width) + "x" + std::to_string(size.Height));
  for (auto _ : state) {
    auto img = Frame ? capture.captureFrame() : capture.captureScreen();
    if (!img) return state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(img->pixels());
  }
  state.SetBytesProcessed(state.iterations() * size.Width * size.Height * 4);
}
// The frame path's capture (native BGRX, lent out of the shared segment).
BENCHMARK(BM_X11Capture<true>)
    ->Name("BM_X11CaptureFrame")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
// The RGBA capture (copy and byte swap in one pass).
BENCHMARK(BM_X11Capture<false>)
    ->Name("BM_X11CaptureScreen")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);

// The bytes of one screen image; 0, with the run marked skipped, when there
// is no display.
size_t screenBytes(benchmark::State& state, X11Capture& capture) {
  if (!haveDisplay(state)) return 0;
  const auto size = capture.screenSize();
  const size_t bytes = static_cast<size_t>(size.Width * size.Height * 4);
  if (bytes == 0) state.SkipWithError("the X display cannot be opened");
  state.SetLabel(std::to_string(size.Width) + "x" + std::to_string(size.Height));
  return bytes;
}

void BM_MemcpySameBytes(benchmark::State& state) {
  X11Capture capture;
  const size_t bytes = screenBytes(state, capture);
  if (bytes == 0) return;
  PixelBuffer src(bytes, 0x5A);
  for (auto _ : state) {
    PixelBuffer out(bytes);
    std::memcpy(out.data(), src.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The target, measured in pairs: each iteration takes a frame and copies the
// same number of bytes, in turns which goes first, and reports the ratio of
// the two sums, so that both see the same load on the machine.
void BM_X11CaptureFrameOverMemcpy(benchmark::State& state) {
  X11Capture capture;
  const size_t bytes = screenBytes(state, capture);
  if (bytes == 0) return;
  PixelBuffer src(bytes, 0x5A);
  bool failed = false;
  const auto grab = [&] {
    auto img = capture.captureFrame();
    failed = failed || !img;
    if (img) benchmark::DoNotOptimize(img->pixels());
  };
  const auto copy = [&] {
    PixelBuffer out(bytes);
    std::memcpy(out.data(), src.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  };
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> captured{}, copied{};
  bool captureFirst = false;
  for (auto _ : state) {
    captureFirst = !captureFirst;
    const auto t0 = Clock::now();
    captureFirst ? grab() : copy();
    const auto t1 = Clock::now();
    captureFirst ? copy() : grab();
    const auto t2 = Clock::now();
    const std::chrono::duration<double> first = t1 - t0, second = t2 - t1;
    captured += captureFirst ? first : second;
    copied += captureFirst ? second : first;
    state.SetIterationTime((captureFirst ? first : second).count());
  }
  if (failed) return state.SkipWithError("capture failed");
  state.counters["capture_us"] = benchmark::Counter(captured.count() * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["memcpy_us"] = benchmark::Counter(copied.count() * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = captured.count() / copied.count();
}
BENCHMARK(BM_X11CaptureFrameOverMemcpy)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);

}  // namespace
