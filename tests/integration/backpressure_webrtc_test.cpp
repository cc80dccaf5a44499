// Back-pressure against real controllers: the host must hold back frames a
// controller cannot take, so that what it shows stays current and the host's
// memory stays flat, on a link slower than the stream and with controllers
// that read slowly.
//
// The slow link is this process's own: backpressure.cmake starts the program
// in a network namespace of its own whose loopback is throttled with tc
// (FARLOOK_THROTTLE names the rate; unset, nothing is throttled). The screen
// is a private Xvfb with a patch that changes every few milliseconds, so
// every frame is a different file; a frame's age is the time from the host
// handing it to its channel to the controller reporting it.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/frames/frame_loop.h"
#include "host/controllers/sessions.h"
#include "platform/desktop.h"
#include "platform/x11/x11_capture.h"
#include "support/controller_relay.h"
#include "support/desktop_fixture.h"
#include "support/private_xvfb.h"

// Last: Xlib's macros (None, Bool, Status...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace farlook::host {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace testsupport;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory of this process (the host's sessions live here), in MB.
// Under a sanitizer the resident size counts its shadow memory and
// quarantine, and says nothing of the host's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif

double residentMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// ---- the screen ---------------------------------------------------------------------

// The busy desktop fixture on a private screen, with a block of cells that
// is repainted every 10 ms by a thread of its own.
class ChangingScreen {
 public:
  ~ChangingScreen() {
    stop_ = true;
    if (painter_.joinable()) painter_.join();
  }

  bool start(int64_t w, int64_t h) {
    const platform::RGBAImage picture = fixtureDesktop(w, h);
    if (picture.Pixels.empty()) return false;
    if (!xvfb_.start({"-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24"})) return false;
    Display* dpy = XOpenDisplay(xvfb_.name().c_str());
    if (dpy == nullptr) return false;
    const int screen = DefaultScreen(dpy);
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w * h * 4)));
    for (int64_t i = 0; i < w * h; ++i) {
      const uint8_t* s = picture.Pixels.data() + i * 4;
      data[i * 4 + 0] = static_cast<char>(s[2]);
      data[i * 4 + 1] = static_cast<char>(s[1]);
      data[i * 4 + 2] = static_cast<char>(s[0]);
      data[i * 4 + 3] = 0;
    }
    XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), 32, 0);
    XPutImage(dpy, RootWindow(dpy, screen), DefaultGC(dpy, screen), xi, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XSync(dpy, 0);
    XDestroyImage(xi);
    XCloseDisplay(dpy);
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    painter_ = std::thread([this] { paint(); });
    return true;
  }

 private:
  void paint() {
    Display* dpy = XOpenDisplay(xvfb_.name().c_str());
    if (dpy == nullptr) return;
    const int screen = DefaultScreen(dpy);
    GC gc = DefaultGC(dpy, screen);
    uint32_t seed = 1;
    while (!stop_) {
      for (int cell = 0; cell < 64; ++cell) {
        seed = seed * 1664525u + 1013904223u;
        XSetForeground(dpy, gc, seed >> 8);
        XFillRectangle(dpy, RootWindow(dpy, screen), gc, 40 + (cell % 16) * 20, 40 + (cell / 16) * 20, 20, 20);
      }
      XSync(dpy, 0);
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(dpy);
  }

  PrivateXvfb xvfb_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// The X11 capture of DISPLAY; input goes nowhere.
class ScreenDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return capture_.screenSize(); }
  std::optional<platform::RGBAImage> captureScreen() override { return capture_.captureScreen(); }
  std::optional<platform::RGBAImage> captureFrame() override { return capture_.captureFrame(); }
  platform::ScreenChange screenChanged() override { return capture_.screenChanged(); }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}

 private:
  platform::x11::X11Capture capture_;
};

// frameLoop never returns, so a world is never freed; once its sessions are
// gone its loop only walks an empty registry.
struct World {
  Registry Reg;
  ScreenDesktop Desktop;
  FrameSettings Settings;
};

// When each frame was handed to the channels, by its digest. The frames
// channel drops what it loses, so entries that are never reported are
// dropped after a while.
class HandOvers {
 public:
  void note(const webrtc::SharedBytes& data) {
    const std::string sha = sha256Hex(*data);
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (at_.emplace(sha, now).second) order_.push_back({now, sha});
    while (!order_.empty() && now - order_.front().first > 120s) {
      at_.erase(order_.front().second);
      order_.pop_front();
    }
  }
  std::optional<Clock::time_point> when(const std::string& sha) const {
    std::lock_guard lock(mu_);
    auto it = at_.find(sha);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> at_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

// A session's real frames channel, noting every frame handed to it.
class NotingChannel final : public webrtc::DataChannel {
 public:
  NotingChannel(std::shared_ptr<webrtc::DataChannel> inner, std::shared_ptr<HandOvers> notes)
      : inner_(std::move(inner)), notes_(std::move(notes)) {}
  webrtc::ReadyState readyState() const override { return inner_->readyState(); }
  uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  uint64_t maxMessageSize() const override { return inner_->maxMessageSize(); }
  bool send(const webrtc::SharedBytes& data) override {
    notes_->note(data);
    const bool ok = inner_->send(data);
    if (ok) ++Sent;
    return ok;
  }
  void onMessage(webrtc::MessageHandler handler) override { inner_->onMessage(std::move(handler)); }
  std::atomic<int64_t> Sent{0};

 private:
  std::shared_ptr<webrtc::DataChannel> inner_;
  std::shared_ptr<HandOvers> notes_;
};

// The test's signaling server between the real Sessions and one controller
// process, with the ages of the frames each session receives.
class Relay {
 public:
  Relay(LineProcess& proc, World& world)
      : proc_(proc), world_(world), sessions_(world.Reg, world.Desktop), notes_(std::make_shared<HandOvers>()) {}
  ~Relay() { closeAllPeers(world_.Reg); }

  void join(const std::string& id) {
    sessions_.controllerJoined(controllerEvent("controller_joined", id), {}, [this](const SignalMsg& m) {
      json::object o = json::parse(encodeSignalMsg(m)).as_object();
      o["gen"] = 0;
      proc_.write(json::serialize(o));
    });
    std::unique_lock lock(world_.Reg.peersMu);
    auto& entry = world_.Reg.peers.at(id);
    auto copy = std::make_shared<PeerEntry>(*entry);
    copy->FramesDC = std::make_shared<NotingChannel>(entry->FramesDC, notes_);
    entry = copy;
  }
  void command(const std::string& line) { proc_.write(line); }

  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return pumpLines(proc_, pred, timeout, [this](const std::string& line) { handle(line); });
  }

  size_t opened() const { return opened_; }
  // Ages of the frames reported since the last call, in seconds.
  std::vector<double> takeAges() { return std::exchange(ages_, {}); }
  int64_t received() const { return received_; }

 private:
  void handle(const std::string& line) {
    auto v = parseControllerLine(line);
    if (!v) return;
    const json::object& o = v->as_object();
    const std::string type(o.at("type").as_string());
    if (type == "event") {
      const std::string event(o.at("event").as_string());
      const auto* label = o.if_contains("label");
      const bool onFrames = label && label->is_string() && label->as_string() == "frames";
      if (event == "error") ADD_FAILURE() << "controller error: " << line;
      if (event == "open" && onFrames) ++opened_;
      if (event == "message" && onFrames) {
        ++received_;
        if (auto at = notes_->when(std::string(o.at("sha256").as_string())))
          ages_.push_back(seconds(Clock::now() - *at));
      }
      return;
    }
    auto msg = decodeSignalMsg(line);
    ASSERT_TRUE(msg) << line;
    if (msg->Type == "answer") sessions_.answer(*msg);
    if (msg->Type == "ice") sessions_.ice(*msg);
  }

  LineProcess& proc_;
  World& world_;
  Sessions sessions_;
  std::shared_ptr<HandOvers> notes_;
  size_t opened_ = 0;
  int64_t received_ = 0;
  std::vector<double> ages_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One second of a run: the frames' ages and the host's memory.
struct Second {
  double At;
  size_t Frames;
  double MedianAge, WorstAge;
  double RSS;
};

// Streams for `run`, after the channels opened, and reports each second.
std::vector<Second> stream(Relay& relay, std::chrono::seconds run) {
  std::vector<Second> out;
  const auto start = Clock::now();
  for (int s = 1; s <= run.count(); ++s) {
    relay.pump([] { return false; },
               std::chrono::duration_cast<std::chrono::milliseconds>(start + s * 1s - Clock::now()));
    const auto ages = relay.takeAges();
    out.push_back({seconds(Clock::now() - start), ages.size(), percentile(ages, 0.5),
                   ages.empty() ? 0 : *std::max_element(ages.begin(), ages.end()), residentMB()});
    std::printf("  %5.1f s: %3zu frames, age median %.2f s, worst %.2f s, RSS %.1f MB\n", out.back().At,
                out.back().Frames, out.back().MedianAge, out.back().WorstAge, out.back().RSS);
  }
  std::fflush(stdout);
  return out;
}

// The rate backpressure.cmake throttled this namespace's loopback to.
const char* throttle() { return std::getenv("FARLOOK_THROTTLE"); }

struct SlowLinkCase {
  Kind Controller;
  int64_t FPS;
};

class SlowLink : public ::testing::TestWithParam<SlowLinkCase> {};

// The stream is faster than the link: without back-pressure that holds, the
// frames queue inside the host without bound, grow older and older, and the
// host's memory grows with them.
TEST_P(SlowLink, FramesStayCurrentAndMemoryStaysFlat) {
  if (throttle() == nullptr) GTEST_SKIP() << "needs the throttled namespace of backpressure.cmake";
  const auto [kind, fps] = GetParam();
  ChangingScreen screen;
  ASSERT_TRUE(screen.start(1280, 720)) << "fixture missing or Xvfb did not start";

  static std::vector<World*> worlds;  // kept for the loops' sake
  World* world = worlds.emplace_back(new World);
  world->Settings = {fps, 62, 1280};
  std::thread([world] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  auto controller = startController(kind, LineProcess::Writes::Direct);
  Relay relay(*controller, *world);
  relay.join(uniqueID("slow-link"));
  ASSERT_TRUE(relay.pump([&] { return relay.opened() == 1; }, 30s)) << "the frames channel did not open";

  std::printf("%s over loopback throttled to %s, %lld fps:\n", kindName(kind).c_str(), throttle(),
              static_cast<long long>(fps));
  const auto trace = stream(relay, 30s);
  // The first seconds fill what the link and the host may hold.
  const auto settled = std::vector<Second>(trace.begin() + 8, trace.end());
  std::vector<double> medians;
  for (const Second& s : settled) {
    EXPECT_GT(s.Frames, 0u) << "at " << s.At << " s: frames still arrive";
    medians.push_back(s.MedianAge);
  }
  // The link's own queue holds 50 ms (throttled.sh). What waits in the host
  // is at most the back-pressure limit, a frame and the SCTP stack's small
  // share: at the rates of backpressure.cmake well under a second.
  EXPECT_LT(percentile(medians, 0.9), 1.05) << "the frames' age, beyond the link's own delay";
  EXPECT_LT(settled.back().MedianAge, 1.05);
  if (kResidentSizeMeans) {
    EXPECT_LT(settled.back().RSS - settled.front().RSS, 12.0) << "MB the host grew by while it streamed";
  }
}

INSTANTIATE_TEST_SUITE_P(Controllers, SlowLink,
                         ::testing::Values(SlowLinkCase{Kind::Chromium, 15}, SlowLinkCase{Kind::Aiortc, 30}),
                         [](const auto& p) { return kindName(p.param.Controller); });

// Many controllers on a fast link that take their frames slowly: each one's
// frames wait in the host for as long as it lags, and only the back-pressure
// limit bounds them.
TEST(SlowReaders, TheHostsMemoryStaysBounded) {
  if (throttle() != nullptr) GTEST_SKIP() << "runs on the unthrottled loopback";
  ChangingScreen screen;
  ASSERT_TRUE(screen.start(1280, 720)) << "fixture missing or Xvfb did not start";

  static World* world = new World;  // kept for the loop's sake
  world->Settings = {30, 62, 1280};
  std::thread([] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  auto controller = startController(Kind::Aiortc, LineProcess::Writes::Direct);
  Relay relay(*controller, *world);
  constexpr int kControllers = 8;
  for (int i = 0; i < kControllers; ++i) {
    const std::string id = uniqueID("slow-reader");
    // Every message costs the controller 15 ms; with eight of them, it takes
    // about a quarter of what the host would send.
    relay.command(R"({"type":"cmd","op":"slow","sessionId":")" + id + R"(","seconds":0.015})");
    relay.join(id);
  }
  ASSERT_TRUE(relay.pump([&] { return relay.opened() == kControllers; }, 60s))
      << relay.opened() << " of " << kControllers << " frames channels opened";
  const double opened = residentMB();

  std::printf("%d slow aiortc controllers, 30 fps:\n", kControllers);
  const auto trace = stream(relay, 25s);
  EXPECT_GT(relay.received(), 0);
  // Each controller may have the back-pressure limit and a frame waiting
  // in the host, and the stack a bounded amount more.
  const double peak = std::max_element(trace.begin(), trace.end(), [](auto& a, auto& b) { return a.RSS < b.RSS; })->RSS;
  if (!kResidentSizeMeans) GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
  EXPECT_LT(peak - opened, 40.0) << "MB above what the host held when the channels opened";
  EXPECT_LT(trace.back().RSS - trace[9].RSS, 12.0) << "MB the host grew by in the last 15 s";
}

}  // namespace
}  // namespace farlook::host
