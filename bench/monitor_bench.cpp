// What a tick costs when controllers watch other monitors than the primary:
// a desktop of two monitors (the 1920x1080 fixture as the primary and a
// 1280x1024 part of it as a monitor on its right), with N controllers on
// the side monitor, or one on each. Reports the time of a tick and the
// captures and encodes per tick: N controllers on one monitor cost what one
// does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_common.h"
#include "host/frames/frame_loop.h"
#include "host/sessions/session_state.h"

namespace {

using farlook::host::FrameLoopState;
using farlook::host::FrameOptions;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::platform::Monitor;
using farlook::platform::Rectangle;
using farlook::platform::RGBAImage;

const Rectangle kPrimary{{0, 0}, {1920, 1080}}, kSide{{1920, 0}, {3200, 1024}};

// The whole desktop, 3200 x 1080, in the capture's native order.
class TwoMonitors final : public farlook::platform::Desktop {
 public:
  TwoMonitors() {
    const RGBAImage fixture = farlook::bench::toBGRX(farlook::bench::loadFixture());
    Whole.Bounds = {{0, 0}, {3200, 1080}};
    Whole.Stride = 3200 * 4;
    Whole.Order = farlook::platform::PixelOrder::BGRX;
    Whole.Pixels.assign(static_cast<size_t>(Whole.Stride * 1080), 0);
    if (fixture.Pixels.empty()) return;
    for (int64_t y = 0; y < 1080; ++y) {
      std::memcpy(Whole.Pixels.data() + y * Whole.Stride, fixture.Pixels.data() + y * fixture.Stride, 1920 * 4);
      if (y < 1024)
        std::memcpy(Whole.Pixels.data() + y * Whole.Stride + 1920 * 4,
                    fixture.Pixels.data() + y * fixture.Stride + 320 * 4, 1280 * 4);
    }
  }
  bool ok() const { return Whole.Pixels.size() == 3200u * 1080u * 4u && Whole.Pixels[4] != 0; }

  RGBAImage Whole;
  farlook::platform::ScreenSize screenSize() override { return {1920, 1080}; }
  std::vector<Monitor> monitors() override { return {{0, "MAIN", kPrimary, true}, {1, "SIDE", kSide, false}}; }
  std::optional<RGBAImage> captureScreen() override { return captureArea(kPrimary); }
  std::optional<RGBAImage> captureFrame() override { return captureArea(kPrimary); }
  // A copy of the area, as a platform's capture makes one.
  std::optional<RGBAImage> captureArea(const Rectangle& area) override {
    RGBAImage out;
    const int64_t w = area.Max.X - area.Min.X, h = area.Max.Y - area.Min.Y;
    out.Bounds = {{0, 0}, {w, h}};
    out.Stride = w * 4;
    out.Order = Whole.Order;
    out.Pixels.resize(static_cast<size_t>(out.Stride * h));
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(out.Pixels.data() + y * out.Stride,
                  Whole.Pixels.data() + (y + area.Min.Y) * Whole.Stride + area.Min.X * 4,
                  static_cast<size_t>(out.Stride));
    return out;
  }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}
};

// An open channel that takes every frame and keeps none.
class Sink final : public farlook::webrtc::DataChannel {
 public:
  farlook::webrtc::ReadyState readyState() const override { return farlook::webrtc::ReadyState::Open; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 1073741823; }
  bool send(const farlook::webrtc::SharedBytes&) override { return true; }
  void onMessage(farlook::webrtc::MessageHandler) override {}
};

// Arguments: controllers on the side monitor, controllers on the primary.
void BM_TickOfMonitors(benchmark::State& st) {
  TwoMonitors desktop;
  if (!desktop.ok()) {
    st.SkipWithError("desktop fixture missing");
    return;
  }
  Registry reg;
  const int64_t side = st.range(0), primary = st.range(1);
  for (int64_t i = 0; i < side + primary; ++i) {
    auto entry = std::make_shared<PeerEntry>();
    entry->FramesDC = std::make_shared<Sink>();
    entry->Session = std::make_shared<SessionState>("c" + std::to_string(i));
    FrameOptions o;
    o.Monitor = i < side ? 1 : -1;
    entry->Session->setOptions(o);
    reg.peers["c" + std::to_string(i)] = entry;
  }
  FrameLoopState state;
  FrameSettings settings;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int64_t ticks = 0;
  for (auto _ : st) {
    now += farlook::host::frameInterval(settings.FPS);
    benchmark::DoNotOptimize(farlook::host::tickOnce(settings, reg, desktop, state, now));
    ++ticks;
  }
  st.counters["captures_per_tick"] = static_cast<double>(state.Captures) / static_cast<double>(ticks);
  st.counters["encodes_per_tick"] = static_cast<double>(state.Encodes) / static_cast<double>(ticks);
}
BENCHMARK(BM_TickOfMonitors)
    ->ArgNames({"side", "primary"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
