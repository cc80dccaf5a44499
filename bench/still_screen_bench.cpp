// The frame loop on a still 1920x1080 screen (the desktop fixture painted on
// the X display): host CPU, frames, bytes and captures per second for one
// controller of the plain stream, one that asked for changes only (X DAMAGE
// tells the loop that nothing was drawn), and one that asked for changes only
// on a platform that cannot tell (every tick captured, narrowed and compared,
// as on Windows). The real X11 capture, scaling, encoder and tick schedule;
// the channel only counts. CPU is this process's (the X server's is not
// counted; the damage road asks nothing of it while nothing is drawn).
// Needs an X display of 1920x1080: run under scripts/with-xvfb.
#include <benchmark/benchmark.h>

#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "frame_common.h"
#include "host/frames/frame_loop.h"

namespace {

using namespace std::chrono_literals;
using farlook::host::FrameLoopState;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::host::TickSchedule;
using farlook::platform::ScreenChange;

class CountingChannel final : public farlook::webrtc::DataChannel {
 public:
  int64_t Frames = 0;
  int64_t Bytes = 0;
  farlook::webrtc::ReadyState readyState() const override { return farlook::webrtc::ReadyState::Open; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 262144; }  // Chromium's
  bool send(const farlook::webrtc::SharedBytes& data) override {
    ++Frames;
    Bytes += static_cast<int64_t>(data->size());
    return true;
  }
  void onMessage(farlook::webrtc::MessageHandler) override {}
};

// The X11 desktop, counting captures; with Blind it hides its change notices.
class Screen final : public farlook::platform::Desktop {
 public:
  explicit Screen(bool blind) : blind_(blind) {}
  int64_t Captures = 0;
  farlook::platform::ScreenSize screenSize() override { return real_->screenSize(); }
  std::optional<farlook::platform::RGBAImage> captureScreen() override { return real_->captureScreen(); }
  std::optional<farlook::platform::RGBAImage> captureFrame() override {
    ++Captures;
    return real_->captureFrame();
  }
  ScreenChange screenChanged() override { return blind_ ? ScreenChange::Unknown : real_->screenChanged(); }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}

 private:
  bool blind_;
  std::shared_ptr<farlook::platform::Desktop> real_ = farlook::platform::systemDesktop();
};

bool paintFixture() {
  static bool painted = false;
  if (painted) return true;
  const auto rgba = farlook::bench::loadFixture();
  if (rgba.Pixels.empty()) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const int screen = DefaultScreen(dpy);
  const unsigned w = 1920, h = 1080;
  auto* data = static_cast<char*>(std::malloc(size_t{w} * h * 4));
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    data[i * 4 + 0] = static_cast<char>(rgba.Pixels[i * 4 + 2]);
    data[i * 4 + 1] = static_cast<char>(rgba.Pixels[i * 4 + 1]);
    data[i * 4 + 2] = static_cast<char>(rgba.Pixels[i * 4 + 0]);
    data[i * 4 + 3] = 0;
  }
  XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data, w, h, 32, 0);
  XPutImage(dpy, RootWindow(dpy, screen), DefaultGC(dpy, screen), xi, 0, 0, 0, 0, w, h);
  XSync(dpy, 0);
  XDestroyImage(xi);
  XCloseDisplay(dpy);
  painted = true;
  return true;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum Mode { kPlain = 0, kChangesOnly = 1, kChangesOnlyCompared = 2 };

// Arguments: frame rate, mode. Each iteration is two seconds of ticks.
void BM_StillScreen(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) return state.SkipWithError("DISPLAY is not set: run under scripts/with-xvfb");
  if (!paintFixture()) return state.SkipWithError("no display or no fixture");
  const int64_t fps = state.range(0);
  const auto mode = static_cast<Mode>(state.range(1));
  Screen screen(mode == kChangesOnlyCompared);
  if (screen.screenSize().Width != 1920) return state.SkipWithError("the screen is not 1920x1080");

  Registry reg;
  auto channel = std::make_shared<CountingChannel>();
  auto entry = std::make_shared<PeerEntry>();
  entry->FramesDC = channel;
  entry->Session = std::make_shared<SessionState>("bench");
  farlook::host::FrameOptions options;
  options.ChangesOnly = mode != kPlain;
  entry->Session->setOptions(options);
  reg.peers["bench"] = entry;
  FrameSettings settings;
  settings.FPS = fps;
  FrameLoopState loop;
  // The frame at open, before the clock runs.
  (void)farlook::host::tickOnce(settings, reg, screen, loop, TickSchedule::Clock::now());
  // Past the moment a refresh is due, so every iteration sees its share.
  const int64_t frames0 = channel->Frames, bytes0 = channel->Bytes, captures0 = screen.Captures;

  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const auto start = TickSchedule::Clock::now();
    const double cpu0 = processCPUSeconds();
    TickSchedule schedule(start, farlook::host::frameInterval(fps));
    for (;;) {
      const auto due = schedule.next(TickSchedule::Clock::now());
      if (due - start >= 2s) break;
      std::this_thread::sleep_until(due);
      (void)farlook::host::tickOnce(settings, reg, screen, loop, TickSchedule::Clock::now());
    }
    const double seconds = std::chrono::duration<double>(TickSchedule::Clock::now() - start).count();
    state.SetIterationTime(seconds);
    cpu += processCPUSeconds() - cpu0;
    wall += seconds;
  }
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
  state.counters["frames_per_s"] = static_cast<double>(channel->Frames - frames0) / wall;
  state.counters["kB_per_s"] = static_cast<double>(channel->Bytes - bytes0) / wall / 1000.0;
  state.counters["captures_per_s"] = static_cast<double>(screen.Captures - captures0) / wall;
  state.SetLabel(mode == kPlain ? "plain" : mode == kChangesOnly ? "changes-only, damage" : "changes-only, compared");
}
BENCHMARK(BM_StillScreen)
    ->ArgNames({"fps", "mode"})
    ->ArgsProduct({{15, 30}, {kPlain, kChangesOnly, kChangesOnlyCompared}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
