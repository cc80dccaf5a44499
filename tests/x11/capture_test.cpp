// X11 capture against real X servers: the Xvfb of scripts/with-xvfb (DISPLAY),
// and private ones the tests start themselves to take a display away, bring
// it back, and try a server without MIT-SHM and one of depth 16.
#include "platform/x11/x11_capture.h"

// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/private_xvfb.h"
#include "support/x11_monitor.h"

namespace farlook::platform::x11 {
namespace {

using platform::ScreenChange;
using testsupport::deleteMonitor;
using testsupport::DisplayVariable;
using testsupport::PrivateXvfb;
using testsupport::setPrimaryMonitor;

int quietErrors(Display*, XErrorEvent*) { return 0; }

struct Rgb {
  uint8_t R, G, B;
};

// The pixel at (x, y) as R, G, B, A bytes.
std::array<uint8_t, 4> at(const RGBAImage& img, int64_t x, int64_t y) {
  const uint8_t* p = img.Pixels.data() + y * img.Stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 4> opaque(Rgb c) { return {c.R, c.G, c.B, 0xFF}; }

// A plain window painted by the server with its background pixel.
Window paint(Display* dpy, int x, int y, unsigned w, unsigned h, unsigned long pixel) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = pixel;
  const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  return win;
}

unsigned long trueColor(Rgb c) { return (c.R << 16) | (c.G << 8) | c.B; }

void expectAllOpaque(const RGBAImage& img) {
  for (size_t i = 3; i < img.Pixels.size(); i += 4) {
    ASSERT_EQ(img.Pixels[i], 0xFF) << "pixel " << i / 4;
  }
}

class SharedDisplay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-xvfb";
    XSetErrorHandler(quietErrors);
  }
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }
  void window(int x, int y, unsigned w, unsigned h, Rgb c) {
    windows_.push_back(paint(dpy_, x, y, w, h, trueColor(c)));
  }

  Display* dpy_ = nullptr;
  std::vector<Window> windows_;
};

TEST_F(SharedDisplay, CapturesKnownColoursAtTheirPlacesWithOpaqueAlpha) {
  const Rgb topLeft{0x12, 0x34, 0x56};
  const Rgb box{0xE0, 0x10, 0x80};
  window(0, 0, 40, 20, topLeft);
  window(100, 200, 50, 30, box);
  X11Capture capture;
  auto img = capture.captureScreen();
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Order, PixelOrder::RGBA);
  EXPECT_EQ(img->Bounds.Max.X, 1920);
  EXPECT_EQ(img->Bounds.Max.Y, 1080);
  EXPECT_EQ(img->Stride, 1920 * 4);
  ASSERT_EQ(img->Pixels.size(), 1920u * 1080 * 4);

  // The first row is the top of the screen.
  EXPECT_EQ(at(*img, 0, 0), opaque(topLeft));
  EXPECT_EQ(at(*img, 39, 19), opaque(topLeft));
  EXPECT_NE(at(*img, 40, 0), opaque(topLeft));
  EXPECT_NE(at(*img, 0, 20), opaque(topLeft));

  for (auto [x, y] : {std::pair{100, 200}, {149, 200}, {100, 229}, {149, 229}}) {
    EXPECT_EQ(at(*img, x, y), opaque(box)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{99, 200}, {150, 200}, {100, 199}, {100, 230}}) {
    EXPECT_NE(at(*img, x, y), opaque(box)) << x << "," << y;
  }
  expectAllOpaque(*img);
}

TEST_F(SharedDisplay, FrameCaptureHoldsTheSamePictureInNativeOrder) {
  window(10, 10, 300, 200, {0x01, 0x80, 0xFE});
  window(500, 600, 20, 20, {0xFF, 0xFF, 0x00});
  X11Capture capture;
  auto rgba = capture.captureScreen();
  auto bgrx = capture.captureFrame();
  ASSERT_TRUE(rgba && bgrx);
  EXPECT_EQ(bgrx->Order, PixelOrder::BGRX);
  ASSERT_EQ(bgrx->pixelBytes(), rgba->Pixels.size());
  EXPECT_EQ(bgrx->Stride, rgba->Stride);
  for (size_t i = 0; i < rgba->Pixels.size(); i += 4) {
    ASSERT_EQ(bgrx->pixels()[i + 0], rgba->Pixels[i + 2]) << i / 4;
    ASSERT_EQ(bgrx->pixels()[i + 1], rgba->Pixels[i + 1]) << i / 4;
    ASSERT_EQ(bgrx->pixels()[i + 2], rgba->Pixels[i + 0]) << i / 4;
  }
  const uint8_t* p = bgrx->pixels() + (10 * bgrx->Stride) + 10 * 4;
  EXPECT_EQ(p[0], 0xFE);
  EXPECT_EQ(p[1], 0x80);
  EXPECT_EQ(p[2], 0x01);
}

TEST_F(SharedDisplay, RepeatedCapturesSeeChanges) {
  X11Capture capture;
  window(700, 700, 10, 10, {0x11, 0x22, 0x33});
  auto first = capture.captureScreen();
  window(700, 700, 10, 10, {0x44, 0x55, 0x66});
  auto second = capture.captureScreen();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(at(*first, 705, 705), opaque({0x11, 0x22, 0x33}));
  EXPECT_EQ(at(*second, 705, 705), opaque({0x44, 0x55, 0x66}));
}

// The colour at (x, y) of a frame in BGRX order, wherever its bytes are.
std::array<uint8_t, 3> frameRgb(const RGBAImage& frame, int64_t x, int64_t y) {
  const uint8_t* p = frame.pixels() + y * frame.Stride + x * 4;
  return {p[2], p[1], p[0]};
}

TEST_F(SharedDisplay, FramesHeldByTheCallerAreNotOverwrittenByLaterCaptures) {
  // Frames point into the capture's shared segments; one still held must keep
  // its picture while later frames are taken, up to and past the point where
  // every segment is in use and frames are copied instead.
  X11Capture capture;
  const Rgb colours[] = {
      {0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}, {0x77, 0x88, 0x99}, {0xAA, 0xBB, 0xCC}, {0xDD, 0xEE, 0x01}};
  std::vector<RGBAImage> held;
  for (const Rgb& c : colours) {
    window(700, 700, 10, 10, c);
    auto frame = capture.captureFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->Order, PixelOrder::BGRX);
    held.push_back(std::move(*frame));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(frameRgb(held[i], 705, 705), (std::array<uint8_t, 3>{colours[i].R, colours[i].G, colours[i].B}))
        << "frame " << i;
  }
  // The first frames were lent, so letting them go frees their segments
  // for the next ones: steady capture makes no new segment per frame.
  EXPECT_TRUE(held[0].Lent && held[1].Lent);
  const uint8_t* lentAt[] = {held[0].pixels(), held[1].pixels(), held[2].pixels()};
  held.clear();
  for (int i = 0; i < 3; ++i) {
    auto frame = capture.captureFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_NE(std::find(std::begin(lentAt), std::end(lentAt), frame->pixels()), std::end(lentAt));
    EXPECT_EQ(frameRgb(*frame, 705, 705), (std::array<uint8_t, 3>{0xDD, 0xEE, 0x01}));
  }
}

TEST_F(SharedDisplay, AFrameOutlivesItsCapture) {
  window(30, 40, 10, 10, {0x21, 0x43, 0x65});
  std::optional<RGBAImage> frame;
  {
    X11Capture capture;
    frame = capture.captureFrame();
  }
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frameRgb(*frame, 35, 45), (std::array<uint8_t, 3>{0x21, 0x43, 0x65}));
}

// Changes the root window's size the way a resolution change does: the CRTC
// is switched off so the screen may shrink, and restored afterwards.
class ScreenResize {
 public:
  ScreenResize(Display* dpy, int w, int h) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    res_ = XRRGetScreenResources(dpy_, root_);
    if (res_ != nullptr && res_->ncrtc > 0) {
      crtc_ = res_->crtcs[0];
      info_ = XRRGetCrtcInfo(dpy_, res_, crtc_);
      XRRSetCrtcConfig(dpy_, res_, crtc_, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    }
    XRRSetScreenSize(dpy_, root_, w, h, w * 254 / 960, h * 254 / 960);
    XSync(dpy_, False);
  }
  ~ScreenResize() {
    if (info_ != nullptr) {
      XRRSetScreenSize(dpy_, root_, static_cast<int>(info_->width), static_cast<int>(info_->height),
                       static_cast<int>(info_->width) * 254 / 960, static_cast<int>(info_->height) * 254 / 960);
      XRRSetCrtcConfig(dpy_, res_, crtc_, CurrentTime, info_->x, info_->y, info_->mode, info_->rotation, info_->outputs,
                       info_->noutput);
      XRRFreeCrtcInfo(info_);
    }
    if (res_ != nullptr) XRRFreeScreenResources(res_);
    XSync(dpy_, False);
  }
  ScreenResize(const ScreenResize&) = delete;
  ScreenResize& operator=(const ScreenResize&) = delete;

 private:
  Display* dpy_;
  Window root_;
  XRRScreenResources* res_ = nullptr;
  RRCrtc crtc_ = 0;
  XRRCrtcInfo* info_ = nullptr;
};

TEST_F(SharedDisplay, SizeFollowsTheServerScreenSize) {
  X11Capture capture;
  EXPECT_EQ(capture.screenSize().Width, 1920);
  EXPECT_EQ(capture.screenSize().Height, 1080);
  ScreenSize small;
  std::optional<RGBAImage> img;
  {
    ScreenResize resize(dpy_, 1280, 720);
    small = capture.screenSize();
    img = capture.captureScreen();
  }
  EXPECT_EQ(small.Width, 1280);
  EXPECT_EQ(small.Height, 720);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Bounds.Max.X, 1280);
  EXPECT_EQ(img->Bounds.Max.Y, 720);
  EXPECT_EQ(img->Pixels.size(), 1280u * 720 * 4);
  expectAllOpaque(*img);
  auto back = capture.captureScreen();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Bounds.Max.X, 1920);
  EXPECT_EQ(back->Bounds.Max.Y, 1080);
}

// Frames follow a size change that the server announces, without asking for
// the size before each frame: within a few frames, and never with a frame
// of some size in between.
TEST_F(SharedDisplay, FrameCaptureFollowsASizeChange) {
  X11Capture capture;
  auto before = capture.captureFrame();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->width(), 1920);
  const auto followed = [&](int64_t w, int64_t h) {
    // Well inside the second after which the capture would ask anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = capture.captureFrame();
      if (frame && frame->width() == w && frame->height() == h) {
        return frame->pixelBytes() >= static_cast<size_t>((h - 1) * frame->Stride + w * 4);
      }
      if (frame && !((frame->width() == 1920 && frame->height() == 1080) ||
                     (frame->width() == 1280 && frame->height() == 720))) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  {
    ScreenResize resize(dpy_, 1280, 720);
    EXPECT_TRUE(followed(1280, 720));
  }
  EXPECT_TRUE(followed(1920, 1080));
}

TEST_F(SharedDisplay, PrimaryMonitorIsTheCapturedArea) {
  const Rgb corner{0x0A, 0xB0, 0x0C};
  window(300, 100, 8, 8, corner);
  XRRMonitorInfo* monitor = setPrimaryMonitor(dpy_, "FARLOOK-TEST", 300, 100, 640, 480, 169, 127);
  ASSERT_NE(monitor, nullptr);

  X11Capture capture;
  const ScreenSize size = capture.screenSize();
  const Rectangle bounds = capture.screenBounds();
  auto img = capture.captureScreen();

  deleteMonitor(dpy_, monitor);

  EXPECT_EQ(size.Width, 640);
  EXPECT_EQ(size.Height, 480);
  EXPECT_EQ(bounds.Min.X, 300);
  EXPECT_EQ(bounds.Min.Y, 100);
  EXPECT_EQ(bounds.Max.X, 940);
  EXPECT_EQ(bounds.Max.Y, 580);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Bounds.Max.X, 640);
  EXPECT_EQ(img->Bounds.Max.Y, 480);
  EXPECT_EQ(at(*img, 0, 0), opaque(corner));
  EXPECT_EQ(at(*img, 7, 7), opaque(corner));
  EXPECT_NE(at(*img, 8, 8), opaque(corner));

  // With the monitor gone, the whole root again.
  EXPECT_EQ(capture.screenSize().Width, 1920);
}

TEST_F(SharedDisplay, PrimaryMonitorReachingPastTheRootIsClipped) {
  XRRMonitorInfo* monitor = setPrimaryMonitor(dpy_, "FARLOOK-EDGE", 1800, 1000, 640, 480);
  ASSERT_NE(monitor, nullptr);
  X11Capture capture;
  const Rectangle bounds = capture.screenBounds();
  auto img = capture.captureScreen();
  deleteMonitor(dpy_, monitor);
  EXPECT_EQ(bounds.Min.X, 1800);
  EXPECT_EQ(bounds.Min.Y, 1000);
  EXPECT_EQ(bounds.Max.X, 1920);
  EXPECT_EQ(bounds.Max.Y, 1080);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Bounds.Max.X, 120);
  EXPECT_EQ(img->Bounds.Max.Y, 80);
}

TEST_F(SharedDisplay, AnAreaIsPlacedAgainstThePrimaryMonitorAndMayNotReachPastTheRoot) {
  const Rgb mark{0x2C, 0xC8, 0x5E};
  window(1000, 150, 10, 10, mark);  // on the root; 700, 50 from the primary's corner
  XRRMonitorInfo* monitor = setPrimaryMonitor(dpy_, "FARLOOK-AREA", 300, 100, 640, 480);
  ASSERT_NE(monitor, nullptr);
  X11Capture capture;
  struct Case {
    const char* Name;
    Rectangle Area;
    bool Taken;
  };
  const Case cases[] = {
      {"right of the primary", {{700, 50}, {760, 90}}, true},
      {"the root's top-left corner", {{-300, -100}, {-290, -90}}, true},
      {"past the root's right edge", {{1600, 0}, {1700, 10}}, false},
      {"above the root", {{0, -101}, {10, 0}}, false},
      {"empty", {{10, 10}, {10, 20}}, false},
  };
  std::vector<std::optional<RGBAImage>> got;
  for (const Case& c : cases) got.push_back(capture.captureArea(c.Area));
  // Taking an area empties the damage as a frame capture does.
  const ScreenChange after = capture.screenChanged();
  deleteMonitor(dpy_, monitor);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    ASSERT_EQ(got[i].has_value(), cases[i].Taken);
    if (!got[i]) continue;
    const Rectangle& a = cases[i].Area;
    EXPECT_EQ(got[i]->width(), a.Max.X - a.Min.X);
    EXPECT_EQ(got[i]->height(), a.Max.Y - a.Min.Y);
  }
  ASSERT_TRUE(got[0].has_value());
  ASSERT_EQ(got[0]->Order, PixelOrder::BGRX);
  auto bgr = [&](int64_t x, int64_t y) {
    const uint8_t* p = got[0]->pixels() + y * got[0]->Stride + x * 4;
    return std::array<uint8_t, 3>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(bgr(0, 0), (std::array<uint8_t, 3>{mark.R, mark.G, mark.B}));
  EXPECT_EQ(bgr(9, 9), (std::array<uint8_t, 3>{mark.R, mark.G, mark.B}));
  EXPECT_NE(bgr(10, 10), (std::array<uint8_t, 3>{mark.R, mark.G, mark.B}));
  EXPECT_NE(after, ScreenChange::Changed);
}

TEST_F(SharedDisplay, ScreenSizeFromManyThreadsWhileCapturing) {
  X11Capture capture;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      while (!stop) {
        const ScreenSize s = capture.screenSize();
        if (s.Width != 1920 || s.Height != 1080) ++bad;
      }
    });
  }
  int frames = 0;
  for (int i = 0; i < 20; ++i) frames += capture.captureFrame().has_value();
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(frames, 20);
  EXPECT_EQ(bad, 0);
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

TEST_F(SharedDisplay, DamageTellsAStillScreenFromADrawnOne) {
  X11Capture capture;
  EXPECT_EQ(capture.screenChanged(), ScreenChange::Unknown) << "not connected yet";
  ASSERT_TRUE(capture.captureFrame());
  // Nothing drawn: it stays so, asked as often as the frame loop would.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(capture.screenChanged(), ScreenChange::Unchanged) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Case {
    const char* Name;
    std::function<void()> Draw;
  };
  const Case cases[] = {
      {"a window mapped",
       [&] {
         window(300, 300, 40, 40, {0x10, 0x20, 0x30});
       }},
      {"a window's background drawn again",
       [&] {
         XClearWindow(dpy_, windows_.back());
         XSync(dpy_, False);
       }},
      {"a child of a window drawn",
       [&] {
         const Window child = XCreateSimpleWindow(dpy_, windows_.back(), 5, 5, 10, 10, 0, 0, trueColor({0xF0, 0, 0}));
         XMapWindow(dpy_, child);
         XSync(dpy_, False);
       }},
  };
  for (const auto& c : cases) {
    c.Draw();
    EXPECT_TRUE(eventually([&] { return capture.screenChanged() == ScreenChange::Changed; })) << c.Name;
    EXPECT_EQ(capture.screenChanged(), ScreenChange::Changed) << c.Name << ": until the next frame";
    ASSERT_TRUE(capture.captureFrame());
    EXPECT_EQ(capture.screenChanged(), ScreenChange::Unchanged) << c.Name;
  }
  // A size change counts as a change, and so does the way back.
  {
    ScreenResize resize(dpy_, 1280, 720);
    EXPECT_TRUE(eventually([&] { return capture.screenChanged() == ScreenChange::Changed; }));
    auto small = capture.captureFrame();
    ASSERT_TRUE(small);
  }
  EXPECT_TRUE(eventually([&] { return capture.screenChanged() == ScreenChange::Changed; }));
  // The RGBA capture is not the frame loop's: it leaves the notice alone.
  ASSERT_TRUE(capture.captureScreen());
  EXPECT_EQ(capture.screenChanged(), ScreenChange::Changed);
}

TEST(X11CaptureDisplayLoss, NoImageWhileGoneAndReconnectsWhenBack) {
  // A display number well above the ones other tests' servers pick (the
  // lowest free), so that none takes it while this one is away.
  PrivateXvfb server;
  bool started = false;
  for (int n = 400 + static_cast<int>(getpid() % 200); !started && n < 1000; n += 7)
    started = server.start({"-screen", "0", "320x240x24"}, n);
  ASSERT_TRUE(started);
  DisplayVariable display(server.name());
  X11Capture capture;
  auto before = capture.captureScreen();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Bounds.Max.X, 320);

  const int number = server.number();
  server.stop();
  EXPECT_FALSE(capture.captureScreen().has_value());
  EXPECT_FALSE(capture.captureFrame().has_value());
  EXPECT_EQ(capture.screenSize().Width, 0);
  EXPECT_EQ(capture.screenSize().Height, 0);

  PrivateXvfb again;
  ASSERT_TRUE(again.start({"-screen", "0", "400x300x24"}, number));
  ASSERT_TRUE(eventually([&] { return capture.screenSize().Width == 400; }));
  auto after = capture.captureScreen();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Bounds.Max.X, 400);
  EXPECT_EQ(after->Bounds.Max.Y, 300);
  expectAllOpaque(*after);
}

TEST(X11CaptureDisplayLoss, NoDisplayAtAllGivesNothing) {
  DisplayVariable display(":59999");
  X11Capture capture;
  EXPECT_FALSE(capture.captureScreen().has_value());
  EXPECT_EQ(capture.screenSize().Width, 0);
}

struct ServerCase {
  const char* Name;
  std::vector<std::string> Args;
  // The window's pixel value in the server's format, and what it reads as.
  unsigned long Pixel;
  Rgb Want;
};

class OtherServers : public testing::TestWithParam<ServerCase> {};

TEST_P(OtherServers, CapturesExactPixels) {
  const ServerCase& c = GetParam();
  PrivateXvfb server;
  ASSERT_TRUE(server.start(c.Args));
  DisplayVariable display(server.name());
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window win = paint(dpy, 20, 30, 16, 8, c.Pixel);
  X11Capture capture;
  auto img = capture.captureScreen();
  auto frame = capture.captureFrame();
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  ASSERT_TRUE(img && frame);
  EXPECT_EQ(img->Bounds.Max.X, 320);
  EXPECT_EQ(img->Bounds.Max.Y, 200);
  EXPECT_EQ(at(*img, 20, 30), opaque(c.Want));
  EXPECT_EQ(at(*img, 35, 37), opaque(c.Want));
  EXPECT_NE(at(*img, 36, 38), opaque(c.Want));
  expectAllOpaque(*img);
  // A frame in RGBA order when the server's format is not BGRX.
  if (frame->Order == PixelOrder::RGBA) {
    ASSERT_EQ(frame->pixelBytes(), img->Pixels.size());
    EXPECT_TRUE(std::equal(img->Pixels.begin(), img->Pixels.end(), frame->pixels()));
  } else {
    EXPECT_EQ(frame->pixels()[30 * frame->Stride + 20 * 4], c.Want.B);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OtherServers,
    testing::Values(
        ServerCase{"NoShm", {"-extension", "MIT-SHM", "-screen", "0", "320x200x24"}, 0x3C5A78, {0x3C, 0x5A, 0x78}},
        ServerCase{"Depth16", {"-screen", "0", "320x200x16"}, 0xF81F, {0xFF, 0x00, 0xFF}},
        ServerCase{"Depth16Green", {"-screen", "0", "320x200x16"}, 0x07E0, {0x00, 0xFF, 0x00}}),
    [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace farlook::platform::x11
