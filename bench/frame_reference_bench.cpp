// The plain-kind reference of the per-frame path, for comparison with
// frame_bench: a separate pass that turns the BGRX capture into RGBA, a
// per-pixel scale loop with divisions, and libjpeg-turbo with its SIMD code
// turned off. libjpeg-turbo reads JSIMD_FORCENONE once, on its first use in
// the process, so it is set here before main runs; that is why the reference
// lives in a program of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "frame_common.h"
#include "webrtc/peer_connection.h"

namespace {

using namespace farlook::bench;

const bool kSimdOff = [] { return setenv("JSIMD_FORCENONE", "1", 1) == 0; }();

const RGBAImage* capture(benchmark::State& state) {
  static const RGBAImage* in = [] {
    const RGBAImage rgba = loadFixture();
    return rgba.Pixels.empty() ? nullptr : new RGBAImage(toBGRX(rgba));
  }();
  if (!kSimdOff) state.SkipWithError("could not set JSIMD_FORCENONE");
  if (in == nullptr) state.SkipWithError("desktop fixture missing");
  return in;
}

[[gnu::noinline]] RGBAImage scaleReference(const RGBAImage& src, int64_t maxWidth) {
  return referenceScale(src, maxWidth);
}

void BM_ReferencePath(benchmark::State& state) {
  const RGBAImage* in = capture(state);
  if (in == nullptr) return;
  BareEncoder encoder;
  RGBAImage rgba;
  size_t bytes = 0;
  for (auto _ : state) {
    swapToRGBA(*in, rgba);
    const RGBAImage narrowed = scaleReference(rgba, kMaxWidth);
    const size_t n = encoder.encode(narrowed, JCS_EXT_RGBA, kQuality);
    const farlook::webrtc::SharedBytes frame = std::make_shared<const std::vector<uint8_t>>(encoder.data(),
                                                                                            encoder.data() + n);
    benchmark::DoNotOptimize(frame->data());
    bytes = n;
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReferencePath)->Unit(benchmark::kMillisecond);

// Its three steps one by one.
void BM_ReferenceSwap(benchmark::State& state) {
  const RGBAImage* in = capture(state);
  if (in == nullptr) return;
  RGBAImage rgba;
  for (auto _ : state) {
    swapToRGBA(*in, rgba);
    benchmark::DoNotOptimize(rgba.Pixels.data());
  }
}
BENCHMARK(BM_ReferenceSwap)->Unit(benchmark::kMillisecond);

void BM_ReferenceScale(benchmark::State& state) {
  const RGBAImage* in = capture(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    const RGBAImage narrowed = scaleReference(*in, kMaxWidth);
    benchmark::DoNotOptimize(narrowed.Pixels.data());
  }
}
BENCHMARK(BM_ReferenceScale)->Unit(benchmark::kMillisecond);

void BM_ReferenceEncodeNoSimd(benchmark::State& state) {
  const RGBAImage* in = capture(state);
  if (in == nullptr) return;
  RGBAImage rgba;
  swapToRGBA(*in, rgba);
  const RGBAImage narrowed = scaleReference(rgba, kMaxWidth);
  BareEncoder encoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encode(narrowed, JCS_EXT_RGBA, kQuality));
  }
}
BENCHMARK(BM_ReferenceEncodeNoSimd)->Unit(benchmark::kMillisecond);

}  // namespace
