// X11 capture of the screen beside a memcpy of the same number of bytes into
// a new buffer. Needs an X display of 1920x1080 (scripts/with-xvfb gives one);
// without DISPLAY each benchmark is skipped with a message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "platform/x11/x11_capture.h"

namespace {

using farlook::platform::PixelBuffer;
using farlook::platform::x11::X11Capture;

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
    benchmark::DoNotOptimize(img->Pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * size.Width * size.Height * 4);
}
// The frame path's capture (native BGRX, one copy out of the segment).
BENCHMARK(BM_X11Capture<true>)->Name("BM_X11CaptureFrame")->Unit(benchmark::kMicrosecond);
// The RGBA capture (copy and byte swap in one pass).
BENCHMARK(BM_X11Capture<false>)->Name("BM_X11CaptureScreen")->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  X11Capture capture;
  const auto size = capture.screenSize();
  const size_t bytes = static_cast<size_t>(size.Width * size.Height * 4);
  if (bytes == 0) return state.SkipWithError("the X display cannot be opened");
  PixelBuffer src(bytes, 0x5A);
  for (auto _ : state) {
    PixelBuffer out(bytes);
    std::memcpy(out.data(), src.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
