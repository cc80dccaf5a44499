// JPEG, VP8 and VP9 side by side on a scrolling scene made from the desktop
// fixture (a window in the middle scrolls, the rest stays still), at 1280x720
// and 1920x1080, 30 frames a second. For each: bytes a second, luma PSNR of
// the decoded picture against the captured one, and the CPU a frame costs the
// encode path (conversion and encoding, all of the encoder's threads).
// VP8all is VP8 coding every block of every frame, for comparison with VP8,
// which codes only the blocks that changed lately.
// After the runs a table says which of the video targets hold:
//   - video at most 1/8 of JPEG's bytes at a PSNR at least JPEG's;
//   - encode CPU a frame beside JPEG's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/codec/i420.h"
#include "host/codec/jpeg.h"
#include "host/codec/video_encoder.h"
#include "support/jpeg_decode.h"
#include "support/video_support.h"

namespace {

using farlook::host::EncodedVideoFrame;
using farlook::host::JpegEncoder;
using farlook::host::makeVideoEncoder;
using farlook::host::VideoCodec;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using namespace farlook::testsupport;

constexpr int kFPS = 30;
constexpr int kFrames = 150;  // five seconds
constexpr int kJpegQuality = 62;

// VP8all: VP8 coding every block of every frame, beside VP8 coding only the
// blocks that changed lately.
enum class Road { JPEG, VP8, VP9, VP8all };
const char* roadName(Road r) {
  switch (r) {
    case Road::JPEG:
      return "JPEG";
    case Road::VP8:
      return "VP8";
    case Road::VP9:
      return "VP9";
    case Road::VP8all:
      return "VP8all";
  }
  return "?";
}

// The video bitrate for a size: about 2.5 Mbit/s at 1280x720, scaled by area.
uint32_t bitrateFor(int w, int h) {
  return static_cast<uint32_t>(2500.0 * (static_cast<double>(w) * h) / (1280.0 * 720.0));
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The order an X11 or GDI capture hands over.
void toBGRX(RGBAImage& img) {
  for (size_t i = 0; i + 3 < img.Pixels.size(); i += 4) {
    std::swap(img.Pixels[i], img.Pixels[i + 2]);
    img.Pixels[i + 3] = 0;
  }
  img.Order = PixelOrder::BGRX;
}

struct Result {
  double BytesPerSecond = 0;
  double Psnr = 0;
  double CpuMsPerFrame = 0;
  double WallMsPerFrame = 0;
};
std::map<std::pair<int, Road>, Result>& results() {
  static std::map<std::pair<int, Road>, Result> r;
  return r;
}

void BM_Road(benchmark::State& state) {
  const Road road = static_cast<Road>(state.range(0));
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  ScrollingScene scene(w, h, h / 90);
  if (!scene.ok()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const VideoCodec codec = road == Road::VP9 ? VideoCodec::VP9 : VideoCodec::VP8;
  std::unique_ptr<farlook::host::VideoEncoder> video;
  if (road != Road::JPEG) {
    farlook::host::VideoEncoderSettings settings{codec, w, h, kFPS, bitrateFor(w, h)};
    settings.TrackChanges = road != Road::VP8all;
    video = makeVideoEncoder(settings);
    if (!video) {
      state.SkipWithError("no encoder");
      return;
    }
  }
  VpxDecoder decoder(codec);
  JpegEncoder jpeg;
  double cpu = 0, wall = 0, psnrSum = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int n = 0; n < kFrames; ++n) {
      RGBAImage pic = scene.frame(n);
      toBGRX(pic);
      std::vector<double> decodedLuma;
      if (road == Road::JPEG) {
        const double t0 = processCpuSeconds(), w0 = wallSeconds();
        const bool ok = jpeg.encode(pic, kJpegQuality);
        cpu += processCpuSeconds() - t0;
        wall += wallSeconds() - w0;
        if (!ok) {
          state.SkipWithError("JPEG encode failed");
          return;
        }
        bytes += jpeg.bytes().size();
        const Decoded d = decodeJpeg(jpeg.bytes());
        decodedLuma = rgbLuma(d.RGB);
      } else {
        EncodedVideoFrame out;
        const double t0 = processCpuSeconds(), w0 = wallSeconds();
        const bool ok = video->encode(pic, std::chrono::microseconds(int64_t{n} * 1000000 / kFPS), n == 0, out);
        cpu += processCpuSeconds() - t0;
        wall += wallSeconds() - w0;
        if (!ok) {
          state.SkipWithError("video encode failed");
          return;
        }
        bytes += out.Data.size();
        DecodedVideo d;
        if (out.Data.empty()) continue;  // dropped: the last picture stays shown
        if (!decoder.decode(out.Data, d)) {
          state.SkipWithError("decode failed");
          return;
        }
        decodedLuma = videoLuma(d.Y);
      }
      psnrSum += psnr(decodedLuma, pictureLuma(pic));
    }
  }
  Result r;
  r.BytesPerSecond = static_cast<double>(bytes) * kFPS / kFrames;
  r.Psnr = psnrSum / kFrames;
  r.CpuMsPerFrame = cpu * 1000 / kFrames;
  r.WallMsPerFrame = wall * 1000 / kFrames;
  results()[{w, road}] = r;
  state.counters["bytes_per_s"] = r.BytesPerSecond;
  state.counters["luma_psnr_db"] = r.Psnr;
  state.counters["cpu_ms_per_frame"] = r.CpuMsPerFrame;
  state.counters["wall_ms_per_frame"] = r.WallMsPerFrame;
}

void roads(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (Road r : {Road::JPEG, Road::VP8, Road::VP8all, Road::VP9}) b->Args({static_cast<int>(r), w, h});
  }
}
BENCHMARK(BM_Road)->Apply(roads)->Iterations(1)->Unit(benchmark::kSecond);

// The I420 conversion alone at 1920x1080 from BGRX, beside a copy of the
// same source bytes.
void BM_ConvertToI420(benchmark::State& state) {
  ScrollingScene scene(1920, 1080, 0);
  if (!scene.ok()) {
    state.SkipWithError("fixture missing");
    return;
  }
  RGBAImage pic = scene.frame(0);
  toBGRX(pic);
  std::vector<uint8_t> y(1920 * 1080), u(960 * 540), v(960 * 540);
  const farlook::host::I420Planes planes{y.data(), u.data(), v.data(), 1920, 960, 960};
  for (auto _ : state) {
    benchmark::DoNotOptimize(farlook::host::convertToI420(pic, 1920, 1080, planes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pic.Pixels.size()));
}
BENCHMARK(BM_ConvertToI420)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  ScrollingScene scene(1920, 1080, 0);
  if (!scene.ok()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const RGBAImage pic = scene.frame(0);
  std::vector<uint8_t> copy(pic.Pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), pic.Pixels.data(), copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pic.Pixels.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

void printTargets() {
  if (results().empty()) return;
  std::printf("\n%-10s %-6s %12s %9s %10s %13s %14s %12s\n", "size", "road", "bytes/s", "PSNR dB", "CPU ms/fr",
              "bytes vs JPEG", "<=1/8, >=PSNR", "CPU vs JPEG");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const auto jpeg = results().find({w, Road::JPEG});
    for (Road r : {Road::JPEG, Road::VP8, Road::VP8all, Road::VP9}) {
      const auto it = results().find({w, r});
      if (it == results().end()) continue;
      const Result& x = it->second;
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      if (r == Road::JPEG || jpeg == results().end()) {
        std::printf("%-10s %-6s %12.0f %9.2f %10.2f\n", size.c_str(), roadName(r), x.BytesPerSecond, x.Psnr,
                    x.CpuMsPerFrame);
        continue;
      }
      const Result& j = jpeg->second;
      const double ratio = x.BytesPerSecond / j.BytesPerSecond;
      const bool holds = ratio <= 1.0 / 8 && x.Psnr >= j.Psnr;
      std::printf("%-10s %-6s %12.0f %9.2f %10.2f %12.3fx %14s %11.2fx\n", size.c_str(), roadName(r), x.BytesPerSecond,
                  x.Psnr, x.CpuMsPerFrame, ratio, holds ? "holds" : "MISSED", x.CpuMsPerFrame / j.CpuMsPerFrame);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTargets();
  return 0;
}
