// The screen stream end to end on this machine: a private Xvfb screen with
// a known picture, the real X11 capture, scaleDown, the JPEG encoder and
// frameLoop, the real controller sessions over libdatachannel, and a real
// controller (aiortc or headless Chromium, driven by the JSON-line scripts
// beside this file). The test plays the signaling server. Every frame a
// controller reports must be the very file the host makes of that screen.
// Run inside a network namespace with only loopback up (scripts/test does).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/frames/frame_loop.h"
#include "host/codec/jpeg.h"
#include "host/codec/scale.h"
#include "host/controllers/sessions.h"
#include "platform/desktop.h"
#include "platform/x11/x11_capture.h"
#include "support/controller_relay.h"
#include "support/desktop_fixture.h"
#include "support/jpeg_decode.h"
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
using platform::PixelOrder;
using platform::RGBAImage;
using namespace testsupport;  // the helpers of tests/support

// ---- child processes ------------------------------------------------------------

// Controllers whose lines are written on the caller's thread (the stack's
// too): lines are short, the pipe takes them.
LineProcess& directController(Kind kind) { return testsupport::controller(kind, LineProcess::Writes::Direct); }
std::unique_ptr<LineProcess> startDirectController(Kind kind) {
  return testsupport::startController(kind, LineProcess::Writes::Direct);
}

// ---- pictures ---------------------------------------------------------------------

RGBAImage blankImage(int64_t w, int64_t h) {
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Order = PixelOrder::RGBA;
  img.Pixels.resize(static_cast<size_t>(w * h * 4));
  return img;
}

// A flat desktop: a gradient wallpaper, a few windows, rows of "text". Small
// enough as JPEG for aiortc's 64 KiB message limit.
RGBAImage syntheticDesktop(int64_t w, int64_t h) {
  RGBAImage img = blankImage(w, h);
  struct Box {
    double X0, Y0, X1, Y1;
    uint8_t R, G, B;
  };
  const Box boxes[] = {{0.05, 0.08, 0.40, 0.45, 230, 40, 40},
                       {0.50, 0.10, 0.90, 0.40, 40, 200, 70},
                       {0.10, 0.55, 0.45, 0.92, 245, 245, 245},
                       {0.55, 0.55, 0.95, 0.90, 50, 60, 210}};
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = img.Pixels.data() + y * img.Stride + x * 4;
      p[0] = static_cast<uint8_t>(20 + 60 * y / h);
      p[1] = static_cast<uint8_t>(40 + 80 * y / h);
      p[2] = static_cast<uint8_t>(90 + 100 * y / h);
      p[3] = 255;
      for (const Box& b : boxes) {
        if (x >= b.X0 * static_cast<double>(w) && x < b.X1 * static_cast<double>(w) &&
            y >= b.Y0 * static_cast<double>(h) && y < b.Y1 * static_cast<double>(h)) {
          p[0] = b.R, p[1] = b.G, p[2] = b.B;
          // Lines of dark "text" on the white window.
          if (b.R == 245 && (y / 6) % 3 == 0 && (x / 9) % 5 != 0) p[0] = p[1] = p[2] = 30;
        }
      }
    }
  }
  return img;
}

// Puts the picture on the root window of the display (24-bit TrueColor).
bool paintRoot(const std::string& display, const RGBAImage& img) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  const int screen = DefaultScreen(dpy);
  const auto w = static_cast<unsigned>(img.width()), h = static_cast<unsigned>(img.height());
  auto* data = static_cast<char*>(std::malloc(size_t{w} * h * 4));
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const uint8_t* s = img.Pixels.data() + i * 4;
    data[i * 4 + 0] = static_cast<char>(s[2]);
    data[i * 4 + 1] = static_cast<char>(s[1]);
    data[i * 4 + 2] = static_cast<char>(s[0]);
    data[i * 4 + 3] = 0;
  }
  XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data, w, h, 32, 0);
  if (xi == nullptr) {
    std::free(data);
    XCloseDisplay(dpy);
    return false;
  }
  XPutImage(dpy, RootWindow(dpy, screen), DefaultGC(dpy, screen), xi, 0, 0, 0, 0, w, h);
  XSync(dpy, 0);
  XDestroyImage(xi);  // frees data
  XCloseDisplay(dpy);
  return true;
}

double psnr(const RGBAImage& want, const Decoded& got) {
  double se = 0;
  const int64_t w = want.width(), h = want.height();
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double a = want.Pixels[static_cast<size_t>(y * want.Stride + x * 4 + c)];
        const double b = got.RGB[static_cast<size_t>((y * w + x) * 3 + c)];
        se += (a - b) * (a - b);
      }
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(w * h * 3) / se);
}

// ---- the host side ------------------------------------------------------------------

// The X11 capture of the display that DISPLAY names when it first connects;
// input goes nowhere.
class ScreenDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return capture_.screenSize(); }
  std::optional<RGBAImage> captureScreen() override { return capture_.captureScreen(); }
  std::optional<RGBAImage> captureFrame() override {
    ++Captures;
    {
      std::lock_guard lock(mu_);
      captureTimes_.push_back(Clock::now());
    }
    return capture_.captureFrame();
  }
  // When the captures after t began.
  std::vector<Clock::time_point> capturesAfter(Clock::time_point t) {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (auto at : captureTimes_)
      if (at > t) out.push_back(at);
    return out;
  }
  platform::ScreenChange screenChanged() override { return capture_.screenChanged(); }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}
  std::atomic<int> Captures{0};

 private:
  platform::x11::X11Capture capture_;
  std::mutex mu_;
  std::vector<Clock::time_point> captureTimes_;
};

// What one test streams from. frameLoop never returns, so a world is never
// freed; once its sessions are gone its loop only walks an empty registry.
struct World {
  Registry Reg;
  ScreenDesktop Desktop;
  FrameSettings Settings;
};

// What one controller received on its frames channel, tallied as it
// arrives (a long run must not grow the test's own memory).
struct FrameTally {
  int64_t Count = 0;
  int64_t Matching = 0;  // binary, and the expected size and digest
  std::string LastSHA;   // of the last frame, and when its line was read
  Clock::time_point LastAt{};
  // The bytes of the first frames, when the controller was told to report them.
  std::vector<std::vector<uint8_t>> Kept;
};

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  return out;
}

// The test's signaling server between the real Sessions and the controller.
class Relay {
 public:
  Relay(LineProcess& proc, World& world) : proc_(proc), world_(world), sessions_(world.Reg, world.Desktop) {}
  ~Relay() { closeAllPeers(world_.Reg); }

  void join(const std::string& id) {
    sessions_.controllerJoined(controllerEvent("controller_joined", id), {}, [this](const SignalMsg& m) {
      json::object o = json::parse(encodeSignalMsg(m)).as_object();
      o["gen"] = 0;
      proc_.write(json::serialize(o));
    });
  }
  void leave(const std::string& id) { sessions_.controllerLeft(controllerEvent("controller_left", id)); }

  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return pumpLines(proc_, pred, timeout, [this](const std::string& line) { handle(line); });
  }

  std::shared_ptr<webrtc::DataChannel> framesChannel(const std::string& id) {
    std::shared_lock lock(world_.Reg.peersMu);
    auto it = world_.Reg.peers.find(id);
    return it == world_.Reg.peers.end() ? nullptr : it->second->FramesDC;
  }
  bool opened(const std::string& id) const { return opened_.count(id) > 0; }
  bool controlOpened(const std::string& id) const { return controlOpened_.count(id) > 0; }
  void command(const std::string& line) { proc_.write(line); }
  // The frame every controller must receive from now on.
  void expect(int64_t size, std::string sha256) {
    expectedSize_ = size;
    expectedSHA_ = std::move(sha256);
  }
  FrameTally frames(const std::string& id) const {
    auto it = frames_.find(id);
    return it == frames_.end() ? FrameTally{} : it->second;
  }
  uint64_t maxMessageSize(const std::string& id) const {
    std::smatch m;
    auto it = answers_.find(id);
    if (it == answers_.end()) return 0;
    std::regex re("a=max-message-size:([0-9]+)");
    return std::regex_search(it->second, m, re) ? std::stoull(m[1].str()) : 65535;
  }

 private:
  void handle(const std::string& line) {
    auto v = parseControllerLine(line);
    if (!v) return;
    const json::object& o = v->as_object();
    const std::string type(o.at("type").as_string());
    if (type == "event") {
      const auto* sid = o.if_contains("sessionId");
      const std::string id = sid && sid->is_string() ? std::string(sid->as_string()) : "";
      const std::string event(o.at("event").as_string());
      const auto* label = o.if_contains("label");
      const bool onFrames = label && label->is_string() && label->as_string() == "frames";
      if (event == "error") ADD_FAILURE() << "controller error: " << line;
      if (event == "open" && onFrames) opened_.insert(id);
      if (event == "open" && label && label->is_string() && label->as_string() == "control") controlOpened_.insert(id);
      if (event == "message" && onFrames) {
        FrameTally& t = frames_[id];
        ++t.Count;
        t.LastSHA = std::string(o.at("sha256").as_string());
        t.LastAt = Clock::now();
        if (const auto* hex = o.if_contains("hex"); hex && hex->is_string() && t.Kept.size() < 8)
          t.Kept.push_back(fromHex(hex->as_string()));
        if (o.at("binary").as_bool() && o.at("size").to_number<int64_t>() == expectedSize_ &&
            o.at("sha256").as_string() == expectedSHA_)
          ++t.Matching;
      }
      return;
    }
    auto msg = decodeSignalMsg(line);
    ASSERT_TRUE(msg) << line;
    if (msg->Type == "answer") {
      if (msg->SDP) answers_[msg->SessionID] = msg->SDP->SDP;
      sessions_.answer(*msg);
    } else if (msg->Type == "ice") {
      sessions_.ice(*msg);
    }
  }

  LineProcess& proc_;
  World& world_;
  Sessions sessions_;
  std::set<std::string> opened_;
  std::set<std::string> controlOpened_;
  std::map<std::string, FrameTally> frames_;
  int64_t expectedSize_ = -1;
  std::string expectedSHA_;
  std::map<std::string, std::string> answers_;
};

struct Screen {
  int64_t W, H;
  int64_t FrameW, FrameH;
};

using Param = std::tuple<Kind, Screen>;

class FramesWebRTC : public ::testing::TestWithParam<Param> {};

TEST_P(FramesWebRTC, ControllersReceiveTheLiveScreenAsIdenticalJpegFrames) {
  const auto [kind, screen] = GetParam();
  PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", std::to_string(screen.W) + "x" + std::to_string(screen.H) + "x24"}));
  // aiortc takes messages of 64 KiB at most: a flat picture for it, the
  // realistic desktop for Chromium (256 KiB).
  const RGBAImage picture = kind == Kind::Aiortc ? syntheticDesktop(screen.W, screen.H)
                                                 : fixtureDesktop(screen.W, screen.H);
  ASSERT_FALSE(picture.Pixels.empty()) << "fixture missing";
  ASSERT_TRUE(paintRoot(xvfb.name(), picture));
  setenv("DISPLAY", xvfb.name().c_str(), 1);

  // The frame this screen must give: captured, narrowed and encoded here by
  // the same pieces, apart from the loop.
  platform::x11::X11Capture capture;
  auto shot = capture.captureFrame();
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width(), screen.W);
  ASSERT_EQ(shot->height(), screen.H);
  const auto narrowed = scaleDown(std::make_shared<const RGBAImage>(std::move(*shot)), 1280);
  JpegEncoder encoder;
  ASSERT_TRUE(encoder.encode(*narrowed, 62));
  const std::vector<uint8_t> expected(encoder.bytes().begin(), encoder.bytes().end());
  const std::string expectedSHA = sha256Hex(expected);
  const Decoded decoded = decodeJpegWithoutWarnings(expected);
  ASSERT_TRUE(decoded.Ok);
  EXPECT_EQ(decoded.Width, screen.FrameW);
  EXPECT_EQ(decoded.Height, screen.FrameH);
  // Close to the painted picture, narrowed the same way: the colours came
  // through the capture's native order unswapped.
  const auto paintedNarrowed = scaleDown(std::make_shared<const RGBAImage>(picture), 1280);
  ASSERT_EQ(paintedNarrowed->width(), decoded.Width);
  EXPECT_GT(psnr(*paintedNarrowed, decoded), 28.0);

  static std::vector<World*> worlds;  // kept for the loops' sake
  World* world = worlds.emplace_back(new World);
  world->Settings.FPS = 10;
  const auto loopStart = Clock::now();
  std::thread([world] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  // An idle host captures nothing.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(world->Desktop.Captures, 0);

  Relay relay(directController(kind), *world);
  const std::string a = uniqueID("frames-a"), b = uniqueID("frames-b");
  // Known before the first join: a channel may open and take frames
  // while the other one is still connecting.
  relay.expect(static_cast<int64_t>(expected.size()), expectedSHA);
  relay.join(a);
  relay.join(b);
  ASSERT_TRUE(relay.pump([&] { return relay.opened(a) && relay.opened(b); }, 30s)) << "channels did not open";
  ASSERT_LE(expected.size(), relay.maxMessageSize(a)) << "the picture is too big for this controller";
  ASSERT_TRUE(relay.pump([&] { return relay.frames(a).Count >= 5 && relay.frames(b).Count >= 5; }, 30s))
      << "frames: " << relay.frames(a).Count << " and " << relay.frames(b).Count;
  const auto elapsed = Clock::now() - loopStart;
  for (const std::string& id : {a, b}) {
    const FrameTally t = relay.frames(id);
    EXPECT_EQ(t.Matching, t.Count) << id << ": every frame is the expected file, whole";
    // Never more than one frame per interval since the loop started.
    EXPECT_LE(t.Count, elapsed / 100ms) << id;
  }

  // One controller leaves; the other keeps receiving.
  relay.leave(a);
  const int64_t before = relay.frames(b).Count;
  EXPECT_TRUE(relay.pump([&] { return relay.frames(b).Count >= before + 5; }, 30s));
  EXPECT_EQ(relay.frames(b).Matching, relay.frames(b).Count);
}

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  const auto& [kind, screen] = info.param;
  return std::string(kind == Kind::Aiortc ? "aiortc" : "chromium") + "_" + std::to_string(screen.W) + "x" +
         std::to_string(screen.H);
}

INSTANTIATE_TEST_SUITE_P(Screens, FramesWebRTC,
                         ::testing::Combine(::testing::Values(Kind::Aiortc, Kind::Chromium),
                                            ::testing::Values(Screen{1920, 1080, 1280, 720},
                                                              Screen{1024, 768, 1024, 768})),
                         paramName);

// ---- frames cut to the controller's limit, and frames only on change ----

// A still 1920x1080 screen showing the busy desktop fixture.
struct FixtureScreen {
  PrivateXvfb Xvfb;
  RGBAImage Picture = fixtureDesktop();
  bool start() {
    if (Picture.Pixels.empty() || !Xvfb.start({"-screen", "0", "1920x1080x24"})) return false;
    if (!paintRoot(Xvfb.name(), Picture)) return false;
    setenv("DISPLAY", Xvfb.name().c_str(), 1);
    return true;
  }
};

// A session's real frames channel, noting when the host hands it a frame.
class TimedChannel final : public webrtc::DataChannel {
 public:
  explicit TimedChannel(std::shared_ptr<webrtc::DataChannel> inner) : inner_(std::move(inner)) {}
  webrtc::ReadyState readyState() const override { return inner_->readyState(); }
  uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  uint64_t maxMessageSize() const override { return inner_->maxMessageSize(); }
  bool send(const webrtc::SharedBytes& data) override {
    const bool ok = inner_->send(data);
    std::lock_guard lock(mu_);
    if (ok) sends_.push_back(Clock::now());
    return ok;
  }
  void onMessage(webrtc::MessageHandler handler) override { inner_->onMessage(std::move(handler)); }
  std::optional<Clock::time_point> firstSendAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    for (auto at : sends_)
      if (at > t) return at;
    return std::nullopt;
  }

 private:
  std::shared_ptr<webrtc::DataChannel> inner_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> sends_;
};

// Puts a TimedChannel in front of the session's frames channel.
std::shared_ptr<TimedChannel> timeSends(Registry& reg, const std::string& id) {
  std::unique_lock lock(reg.peersMu);
  auto& entry = reg.peers.at(id);
  auto probe = std::make_shared<TimedChannel>(entry->FramesDC);
  auto copy = std::make_shared<PeerEntry>(*entry);
  copy->FramesDC = probe;
  entry = copy;
  return probe;
}

class FramesFit : public ::testing::TestWithParam<Kind> {};

// aiortc announces 65536 bytes, Chromium 262144; the full frame of this
// screen at -max-width 1920 -quality 90 is several times either.
TEST_P(FramesFit, ABusyFullWidthScreenReachesTheControllerWithinItsLimit) {
  const Kind kind = GetParam();
  FixtureScreen screen;
  ASSERT_TRUE(screen.start()) << "fixture missing or Xvfb did not start";

  static std::vector<World*> worlds;  // kept for the loops' sake
  World* world = worlds.emplace_back(new World);
  world->Settings = {10, 90, 1920};
  std::thread([world] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  Relay relay(directController(kind), *world);
  const std::string id = uniqueID("fit");
  relay.command(R"({"type":"cmd","op":"keep_bytes","sessionId":")" + id + R"("})");
  relay.join(id);
  ASSERT_TRUE(relay.pump([&] { return relay.frames(id).Kept.size() >= 4; }, 30s))
      << kindName(kind) << " received " << relay.frames(id).Count << " frames";
  const uint64_t limit = relay.maxMessageSize(id);
  EXPECT_EQ(limit, kind == Kind::Aiortc ? 65536u : 262144u) << "the controller's own default";
  for (const auto& frame : relay.frames(id).Kept) {
    EXPECT_LE(frame.size(), limit);
    const Decoded d = decodeJpegWithoutWarnings(frame);
    ASSERT_TRUE(d.Ok);
    EXPECT_GE(d.Width, 480) << "still a usable picture";
    EXPECT_LE(d.Width, 1920);
    EXPECT_EQ(d.Height, d.Width * 1080 / 1920);
  }
  std::printf("%s (limit %llu): frames of %zu bytes, %d pixels wide\n", kindName(kind).c_str(),
              static_cast<unsigned long long>(limit), relay.frames(id).Kept.back().size(),
              decodeJpegWithoutWarnings(relay.frames(id).Kept.back()).Width);
  relay.leave(id);
}

INSTANTIATE_TEST_SUITE_P(Controllers, FramesFit, ::testing::Values(Kind::Aiortc, Kind::Chromium),
                         [](const auto& p) { return kindName(p.param); });

TEST(FramesChangesOnly, AStillScreenIsSentOncePerSecondAndAChangeAtOnce) {
  FixtureScreen screen;
  ASSERT_TRUE(screen.start()) << "fixture missing or Xvfb did not start";

  static World* world = new World;  // kept for the loop's sake
  world->Settings.FPS = 30;
  const auto interval = frameInterval(30);
  std::thread([] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  Relay relay(directController(Kind::Aiortc), *world);
  const std::string still = uniqueID("changes-only"), plain = uniqueID("plain");
  relay.join(still);
  relay.join(plain);
  const auto probe = timeSends(world->Reg, still);
  ASSERT_TRUE(
      relay.pump([&] { return relay.controlOpened(still) && relay.opened(still) && relay.opened(plain); }, 30s));
  relay.command(R"({"type":"cmd","op":"send","sessionId":")" + still +
                R"(","label":"control","text":"{\"type\":\"frame_options\",\"options\":{\"changesOnly\":true}}"})");
  // The first frames, and the message on its way.
  ASSERT_TRUE(relay.pump([&] { return relay.frames(still).Count >= 1; }, 10s));
  relay.pump([] { return false; }, 1500ms);

  // Three seconds of a still screen.
  const int64_t s0 = relay.frames(still).Count, p0 = relay.frames(plain).Count;
  const int c0 = world->Desktop.Captures;
  relay.pump([] { return false; }, 3s);
  const auto stillFrames = relay.frames(still).Count - s0, plainFrames = relay.frames(plain).Count - p0;
  std::printf(
      "still screen, 3 s at 30 fps: %lld frames to the changes-only controller, %lld to the plain one, "
      "%d captures\n",
      static_cast<long long>(stillFrames), static_cast<long long>(plainFrames), world->Desktop.Captures.load() - c0);
  EXPECT_GE(stillFrames, 2);
  EXPECT_LE(stillFrames, 4);
#if !defined(__SANITIZE_THREAD__)
  // (Under ThreadSanitizer the host does not keep 30 fps: 13 were measured.)
  EXPECT_GE(plainFrames, 45) << "the plain controller keeps the full rate";
#endif

  // The plain controller leaves: a still screen is no longer captured at all.
  relay.leave(plain);
  relay.pump([] { return false; }, 300ms);
  const int c1 = world->Desktop.Captures;
  relay.pump([] { return false; }, 2s);
  EXPECT_EQ(world->Desktop.Captures, c1) << "the refreshes are the frame already made";

  // A change: it reaches the controller within two frame intervals. Painted
  // just after a refresh, so that the refresh cannot be taken for it.
  const int64_t n = relay.frames(still).Count;
  ASSERT_TRUE(relay.pump([&] { return relay.frames(still).Count > n; }, 3s));
  const std::string before = relay.frames(still).LastSHA;
  Display* dpy = XOpenDisplay(screen.Xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const auto painted = Clock::now();
  XSetForeground(dpy, DefaultGC(dpy, DefaultScreen(dpy)), 0xE03080);
  XFillRectangle(dpy, RootWindow(dpy, DefaultScreen(dpy)), DefaultGC(dpy, DefaultScreen(dpy)), 500, 300, 900, 400);
  XSync(dpy, 0);
  XCloseDisplay(dpy);
  ASSERT_TRUE(relay.pump([&] { return relay.frames(still).LastSHA != before; }, 3s));
  const auto latency = relay.frames(still).LastAt - painted;
  const auto sentAt = probe->firstSendAfter(painted);
  ASSERT_TRUE(sentAt);
  const auto hostLatency = *sentAt - painted;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "a change was sent %.1f ms after it was drawn and reached the changes-only controller after %.1f ms "
      "(frame interval %.1f ms)\n",
      ms(hostLatency), ms(latency), ms(interval));
  // The host's part: the next tick sees the damage, and its one capture is
  // the frame that is sent. How long that tick's capture and encoding take,
  // and the controller's own part (SCTP and the test's pipe, in Python),
  // depend on the load of this shared machine: printed above, and held to a
  // bound that only a lost or late frame would break.
  const auto captures = world->Desktop.capturesAfter(painted);
  ASSERT_FALSE(captures.empty());
  EXPECT_LE(captures.front() - painted, interval + 10ms) << "the first tick after the change captures it";
  EXPECT_EQ(world->Desktop.capturesAfter(*sentAt).size() + 1, captures.size()) << "one capture, then the send";
  EXPECT_LE(latency, 2 * interval + 500ms);
  relay.leave(still);
}

}  // namespace
}  // namespace farlook::host

namespace farlook::host {
namespace {

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// FARLOOK_SOAK_SECONDS=600 makes this the ten-minute run.
int64_t soakSeconds() {
  const char* s = std::getenv("FARLOOK_SOAK_SECONDS");
  return s != nullptr ? std::max<int64_t>(std::atoll(s), 12) : 18;
}

TEST(FramesSoak, MemoryStaysFlatAndAStalledControllerIsPassedOver) {
  PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24"}));
  ASSERT_TRUE(paintRoot(xvfb.name(), syntheticDesktop(1920, 1080)));
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  platform::x11::X11Capture capture;
  auto shot = capture.captureFrame();
  ASSERT_TRUE(shot);
  JpegEncoder encoder;
  ASSERT_TRUE(encoder.encode(*scaleDown(std::make_shared<const RGBAImage>(std::move(*shot)), 1280), 62));
  const auto frameSize = static_cast<int64_t>(encoder.bytes().size());
  const std::string frameSHA = sha256Hex(encoder.bytes());

  static World* world = new World;  // kept for the loop's sake
  world->Settings.FPS = 30;
  std::thread([] { frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  // Each controller in a process of its own, so that one can be stopped.
  auto procA = startDirectController(Kind::Aiortc);
  auto procB = startDirectController(Kind::Aiortc);
  Relay ra(*procA, *world), rb(*procB, *world);
  ra.expect(frameSize, frameSHA);
  rb.expect(frameSize, frameSHA);
  const std::string a = uniqueID("soak-a"), b = uniqueID("soak-b");
  ra.join(a);
  rb.join(b);
  auto pumpBoth = [&](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred() && Clock::now() < deadline) {
      ra.pump(pred, 20ms);
      rb.pump(pred, 20ms);
    }
    return pred();
  };
  ASSERT_TRUE(pumpBoth([&] { return ra.opened(a) && rb.opened(b); }, 30s));

  // Memory: after a warm-up, resident size stays within 5 MiB.
  const int64_t total = soakSeconds();
  const auto warmUp = std::chrono::seconds(std::max<int64_t>(6, total / 10));
  const auto started = Clock::now();
  pumpBoth([] { return false; }, warmUp);
  const int64_t rss0 = residentKiB();
  int64_t rssMax = rss0;
  while (Clock::now() - started < std::chrono::seconds(total)) {
    pumpBoth([] { return false; }, 2s);
    rssMax = std::max(rssMax, residentKiB());
  }
  std::printf("resident: %lld KiB after warm-up, at most %lld KiB over %lld s; frames %lld and %lld\n",
              static_cast<long long>(rss0), static_cast<long long>(rssMax), static_cast<long long>(total),
              static_cast<long long>(ra.frames(a).Count), static_cast<long long>(rb.frames(b).Count));
  EXPECT_LE(rssMax - rss0, 5 * 1024);
  for (const FrameTally& t : {ra.frames(a), rb.frames(b)}) {
    EXPECT_EQ(t.Matching, t.Count);
    // 30 per second asked; at least a third of that even on a loaded machine.
    EXPECT_GE(t.Count, total * 10);
  }

  // B stops reading. The loop must not wait for it: A keeps its rate, and
  // B's channel never holds more than one frame beyond the back-pressure
  // limit (the stack may also drop B's unreliable frames instead of
  // queueing them, so reaching the limit is not required).
  auto chB = rb.framesChannel(b);
  ASSERT_TRUE(chB);
  ASSERT_EQ(kill(procB->pid(), SIGSTOP), 0);
  const int64_t a0 = ra.frames(a).Count;
  uint64_t bufferedMax = 0;
  const auto stallStart = Clock::now();
  while (Clock::now() - stallStart < 5s) {
    ra.pump([] { return false; }, 100ms);
    bufferedMax = std::max(bufferedMax, chB->bufferedAmount());
  }
  const int64_t aDuringStall = ra.frames(a).Count - a0;
  std::printf("during the stall: %lld frames to A in 5 s, B buffered at most %llu bytes\n",
              static_cast<long long>(aDuringStall), static_cast<unsigned long long>(bufferedMax));
  EXPECT_GE(aDuringStall, 50);
  EXPECT_LT(bufferedMax, kBackPressureLimit + static_cast<uint64_t>(frameSize));

  // B reads again and frames come back to it.
  ASSERT_EQ(kill(procB->pid(), SIGCONT), 0);
  const int64_t b0 = rb.frames(b).Count;
  EXPECT_TRUE(pumpBoth([&] { return rb.frames(b).Count >= b0 + 30; }, 20s));
  EXPECT_EQ(rb.frames(b).Matching, rb.frames(b).Count);
}

}  // namespace
}  // namespace farlook::host
