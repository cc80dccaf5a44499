// The per-frame path of the frame loop (a 1920x1080 capture in its native
// BGRX order, narrowed to 1280, encoded at quality 62, copied once into the
// shared frame) beside libjpeg-turbo encoding the already narrowed image on
// its own. The plain-kind reference path, with libjpeg-turbo's SIMD turned
// off, runs in frame_reference_bench: libjpeg-turbo reads JSIMD_FORCENONE
// once per process, so it cannot share a process with these.
// bench/frame_ratios.py runs both and prints the ratios.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame_common.h"
#include "host/codec/jpeg.h"
#include "host/codec/scale.h"
#include "webrtc/peer_connection.h"

namespace {

using namespace farlook::bench;
using farlook::host::JpegEncoder;
using farlook::host::scaleDown;

struct Inputs {
  std::shared_ptr<const RGBAImage> Capture;  // 1920x1080 BGRX
  RGBAImage Narrowed;                        // 1280x720 BGRX
};

const Inputs* inputs(benchmark::State& state) {
  static const Inputs* in = [] {
    const RGBAImage rgba = loadFixture();
    if (rgba.Pixels.empty()) return static_cast<Inputs*>(nullptr);
    auto* made = new Inputs;
    made->Capture = std::make_shared<const RGBAImage>(toBGRX(rgba));
    made->Narrowed = *scaleDown(made->Capture, kMaxWidth);
    return made;
  }();
  if (in == nullptr) state.SkipWithError("desktop fixture missing");
  if (std::getenv("JSIMD_FORCENONE") != nullptr) state.SkipWithError("JSIMD_FORCENONE is set");
  return in;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// What one tick does after the capture. The counters split the time between
// the narrowing and the encode, and count page faults per frame (fresh pages
// for the new narrowed image would show there).
void BM_FramePath(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  JpegEncoder encoder;
  size_t bytes = 0;
  std::chrono::steady_clock::duration scaling{}, encoding{};
  const long faults = minorFaults();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto image = scaleDown(in->Capture, kMaxWidth);
    const auto t1 = std::chrono::steady_clock::now();
    if (!encoder.encode(*image, kQuality)) {
      state.SkipWithError("encode failed");
      break;
    }
    const auto out = encoder.bytes();
    const farlook::webrtc::SharedBytes frame = std::make_shared<const std::vector<uint8_t>>(out.begin(), out.end());
    benchmark::DoNotOptimize(frame->data());
    encoding += std::chrono::steady_clock::now() - t1;
    scaling += t1 - t0;
    bytes = frame->size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  state.counters["scale_ms"] = std::chrono::duration<double, std::milli>(scaling).count() / n;
  state.counters["encode_ms"] = std::chrono::duration<double, std::milli>(encoding).count() / n;
  state.counters["faults_per_frame"] = static_cast<double>(minorFaults() - faults) / n;
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone on the narrowed image, same settings and order.
void BM_BareEncode(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  BareEncoder encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = encoder.encode(in->Narrowed, JCS_EXT_BGRX, kQuality);
    benchmark::DoNotOptimize(encoder.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareEncode)->Unit(benchmark::kMillisecond);

// The frame encoder alone: what the wrapper adds to the bare encode.
void BM_JpegEncoder(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  JpegEncoder encoder;
  for (auto _ : state) {
    if (!encoder.encode(in->Narrowed, kQuality)) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(encoder.bytes().data());
  }
}
BENCHMARK(BM_JpegEncoder)->Unit(benchmark::kMillisecond);

// The same narrowed image handed over as RGBA instead of BGRX.
void BM_BareEncodeRGBA(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  RGBAImage rgba;
  swapToRGBA(in->Narrowed, rgba);
  BareEncoder encoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encode(rgba, JCS_EXT_RGBX, kQuality));
  }
}
BENCHMARK(BM_BareEncodeRGBA)->Unit(benchmark::kMillisecond);

// The narrowing alone (a new 3.6 MB image per frame), beside a memcpy of
// the bytes it writes into a buffer that is reused.
void BM_ScaleDown(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    const auto image = scaleDown(in->Capture, kMaxWidth);
    benchmark::DoNotOptimize(image->Pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in->Narrowed.Pixels.size()));
}
BENCHMARK(BM_ScaleDown)->Unit(benchmark::kMicrosecond);

// What a new buffer per frame costs over writing a kept one: the 8 MB of a
// capture and the 3.6 MB of a narrowed image, each written whole.
void BM_WriteNewBuffer(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PixelBuffer dst(n);
    std::memcpy(dst.data(), in->Capture->Pixels.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_WriteNewBuffer)->Arg(8294400)->Arg(3686400)->Unit(benchmark::kMicrosecond);

void BM_WriteKeptBuffer(benchmark::State& state) {
  const Inputs* in = inputs(state);
  if (in == nullptr) return;
  const auto n = static_cast<size_t>(state.range(0));
  PixelBuffer dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), in->Capture->Pixels.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_WriteKeptBuffer)->Arg(8294400)->Arg(3686400)->Unit(benchmark::kMicrosecond);

}  // namespace
