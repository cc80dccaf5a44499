// The frame loop on a desktop of three monitors, each painted its own colour:
// every session is sent the monitor it chose, captured once a tick for all
// of them and encoded once per monitor, with the pointer, the width limit
// and changes-only frames right on each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/frames/frame_loop.h"
#include "host/sessions/session_state.h"
#include "support/fake_channel.h"
#include "support/jpeg_decode.h"

namespace {

using farlook::host::FrameLoopState;
using farlook::host::FrameOptions;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::platform::CursorImage;
using farlook::platform::Monitor;
using farlook::platform::PixelOrder;
using farlook::platform::Point;
using farlook::platform::Rectangle;
using farlook::platform::RGBAImage;
using farlook::platform::ScreenChange;
using farlook::testsupport::Decoded;
using farlook::testsupport::decodeJpegWithoutWarnings;
using farlook::testsupport::RecordingChannel;
using namespace std::chrono_literals;

struct Colour {
  int R, G, B;
};
constexpr Colour kRed{200, 30, 40}, kGreen{20, 180, 60}, kBlue{30, 40, 220}, kWhite{255, 255, 255},
    kYellow{230, 220, 30};

// The primary at 0,0 640x360; "SIDE" to its right and 40 rows higher,
// 320x240; "LEFT" to its left, 320x240. The whole desktop spans
// -320,-40 to 960,360.
const Rectangle kPrimary{{0, 0}, {640, 360}}, kSide{{640, -40}, {960, 200}}, kLeft{{-320, 0}, {0, 240}};
const Rectangle kAll{{-320, -40}, {960, 360}};

class MonitorDesktop final : public farlook::platform::Desktop {
 public:
  std::vector<Monitor> Monitors = {{0, "LEFT", kLeft, false}, {1, "MAIN", kPrimary, true}, {2, "SIDE", kSide, false}};
  RGBAImage Whole;  // kAll, in the capture's native order
  std::optional<CursorImage> Pointer;
  bool TracksChanges = false;
  bool Drawn = true;
  int FrameCaptures = 0, MonitorAsks = 0;
  std::vector<Rectangle> Areas;  // every captureArea

  MonitorDesktop() {
    Whole.Bounds = {{0, 0}, {kAll.Max.X - kAll.Min.X, kAll.Max.Y - kAll.Min.Y}};
    Whole.Stride = Whole.width() * 4;
    Whole.Order = PixelOrder::BGRX;
    Whole.Pixels.assign(static_cast<size_t>(Whole.Stride * Whole.height()), 0);
    paint(kPrimary, kRed);
    paint(kSide, kGreen);
    paint(kLeft, kBlue);
  }
  void paint(const Rectangle& r, Colour c) {
    for (int64_t y = r.Min.Y; y < r.Max.Y; ++y)
      for (int64_t x = r.Min.X; x < r.Max.X; ++x) {
        uint8_t* p = Whole.Pixels.data() + (y - kAll.Min.Y) * Whole.Stride + (x - kAll.Min.X) * 4;
        p[0] = static_cast<uint8_t>(c.B), p[1] = static_cast<uint8_t>(c.G), p[2] = static_cast<uint8_t>(c.R);
      }
    Drawn = true;
  }
  std::optional<RGBAImage> copyOf(const Rectangle& r) const {
    if (r.Min.X < kAll.Min.X || r.Min.Y < kAll.Min.Y || r.Max.X > kAll.Max.X || r.Max.Y > kAll.Max.Y)
      return std::nullopt;
    RGBAImage out;
    out.Bounds = {{0, 0}, {r.Max.X - r.Min.X, r.Max.Y - r.Min.Y}};
    out.Stride = out.width() * 4;
    out.Order = PixelOrder::BGRX;
    out.Pixels.resize(static_cast<size_t>(out.Stride * out.height()));
    for (int64_t y = 0; y < out.height(); ++y)
      std::copy_n(Whole.Pixels.data() + (y + r.Min.Y - kAll.Min.Y) * Whole.Stride + (r.Min.X - kAll.Min.X) * 4,
                  out.Stride, out.Pixels.data() + y * out.Stride);
    return out;
  }

  farlook::platform::ScreenSize screenSize() override { return {640, 360}; }
  std::vector<Monitor> monitors() override {
    ++MonitorAsks;
    return Monitors;
  }
  std::optional<RGBAImage> captureScreen() override { return copyOf(kPrimary); }
  std::optional<RGBAImage> captureFrame() override {
    ++FrameCaptures;
    Drawn = false;
    return copyOf(kPrimary);
  }
  std::optional<RGBAImage> captureArea(const Rectangle& area) override {
    Areas.push_back(area);
    Drawn = false;
    return copyOf(area);
  }
  ScreenChange screenChanged() override {
    if (!TracksChanges) return ScreenChange::Unknown;
    return Drawn ? ScreenChange::Changed : ScreenChange::Unchanged;
  }
  std::optional<CursorImage> cursor() override { return Pointer; }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}
};

FrameOptions onMonitor(int64_t monitor, bool changesOnly = false, bool cursor = false) {
  FrameOptions o;
  o.Monitor = monitor;
  o.ChangesOnly = changesOnly;
  o.Cursor = cursor;
  return o;
}

struct World {
  Registry Reg;
  MonitorDesktop Desktop;
  FrameLoopState State;
  FrameSettings Settings;
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::time_point{} + 1h;

  std::shared_ptr<RecordingChannel> join(const std::string& id, std::optional<FrameOptions> options) {
    auto entry = std::make_shared<PeerEntry>();
    auto frames = std::make_shared<RecordingChannel>();
    entry->FramesDC = frames;
    entry->CtrlDC = std::make_shared<RecordingChannel>();
    if (options) {  // else a controller of the plain stream, without a session
      entry->Session = std::make_shared<SessionState>(id);
      entry->Session->setOptions(*options);
    }
    Reg.peers[id] = entry;
    return frames;
  }
  void tick() {
    Now += farlook::host::frameInterval(Settings.FPS);
    farlook::host::tickOnce(Settings, Reg, Desktop, State, Now);
  }
};

Decoded last(const RecordingChannel& ch) {
  const auto sent = ch.sent();
  if (sent.empty()) return {};
  return decodeJpegWithoutWarnings(*sent.back());
}

bool near(const Decoded& d, int x, int y, Colour c) {
  if (!d.Ok || x < 0 || y < 0 || x >= d.Width || y >= d.Height) return false;
  const uint8_t* p = d.RGB.data() + (static_cast<size_t>(y) * d.Width + x) * 3;
  return std::abs(p[0] - c.R) <= 14 && std::abs(p[1] - c.G) <= 14 && std::abs(p[2] - c.B) <= 14;
}

// The picture is of one colour: its corners and its middle say so.
bool allOf(const Decoded& d, Colour c) {
  return near(d, 2, 2, c) && near(d, d.Width - 3, 2, c) && near(d, 2, d.Height - 3, c) &&
         near(d, d.Width - 3, d.Height - 3, c) && near(d, d.Width / 2, d.Height / 2, c);
}

TEST(MonitorFrames, EachSessionIsSentTheMonitorItChoseFromOneCaptureAndOneEncodePerMonitor) {
  struct Case {
    const char* Name;
    std::optional<FrameOptions> Options;
    Colour Want;
    int W, H;
  };
  const Case cases[] = {
      {"a controller without a session", std::nullopt, kRed, 640, 360},
      {"no choice", onMonitor(-1), kRed, 640, 360},
      {"the primary by its index", onMonitor(1), kRed, 640, 360},
      {"the monitor on the left", onMonitor(0), kBlue, 320, 240},
      {"the monitor on the right", onMonitor(2), kGreen, 320, 240},
      {"an index nobody lists", onMonitor(7), kRed, 640, 360},
  };
  World w;
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  for (const Case& c : cases) channels.push_back(w.join(c.Name, c.Options));
  for (int t = 1; t <= 3; ++t) {
    w.tick();
    // One capture of the whole rectangle around the three, and one frame
    // encoded for each monitor.
    ASSERT_EQ(w.Desktop.Areas.size(), static_cast<size_t>(t));
    EXPECT_EQ(w.Desktop.Areas.back(), kAll);
    EXPECT_EQ(w.Desktop.FrameCaptures, 0);
    EXPECT_EQ(w.State.Captures, t);
    EXPECT_EQ(w.State.Encodes, 3 * t);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    ASSERT_EQ(channels[i]->sent().size(), 3u);
    const Decoded d = last(*channels[i]);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, cases[i].W);
    EXPECT_EQ(d.Height, cases[i].H);
    EXPECT_TRUE(allOf(d, cases[i].Want));
  }
  // The list is asked again only once it is a second old.
  EXPECT_EQ(w.Desktop.MonitorAsks, 1);
}

TEST(MonitorFrames, SessionsOfOneMonitorCostOneCaptureAndOneEncodePerTickWhateverTheirNumber) {
  struct Case {
    const char* Name;
    int64_t Monitor;
    int Sessions;
    std::optional<Rectangle> Captured;  // none: the primary's own capture
  };
  const Case cases[] = {
      {"one on the side", 2, 1, kSide},  {"two on the side", 2, 2, kSide},   {"five on the side", 2, 5, kSide},
      {"two on the primary", -1, 2, {}}, {"five on the primary", -1, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    World w;
    std::vector<std::shared_ptr<RecordingChannel>> channels;
    for (int i = 0; i < c.Sessions; ++i) channels.push_back(w.join("s" + std::to_string(i), onMonitor(c.Monitor)));
    constexpr int kTicks = 4;
    for (int t = 0; t < kTicks; ++t) w.tick();
    EXPECT_EQ(w.State.Captures, kTicks);
    EXPECT_EQ(w.State.Encodes, kTicks);
    if (c.Captured) {
      EXPECT_EQ(w.Desktop.FrameCaptures, 0);
      ASSERT_EQ(w.Desktop.Areas.size(), static_cast<size_t>(kTicks));
      EXPECT_EQ(w.Desktop.Areas.back(), *c.Captured);
    } else {
      // As from a single monitor: the primary's capture, and no list asked.
      EXPECT_EQ(w.Desktop.FrameCaptures, kTicks);
      EXPECT_TRUE(w.Desktop.Areas.empty());
      EXPECT_EQ(w.Desktop.MonitorAsks, 0);
    }
    // Every session of a tick is sent the same bytes.
    for (const auto& ch : channels) {
      ASSERT_EQ(ch->sent().size(), static_cast<size_t>(kTicks));
      EXPECT_EQ(ch->sent().back(), channels[0]->sent().back());
    }
  }
}

TEST(MonitorFrames, AChangeOnOneMonitorReachesOnlyTheChangesOnlySessionsWatchingIt) {
  World w;
  w.Desktop.TracksChanges = true;
  auto primary = w.join("primary", onMonitor(-1, true));
  auto side = w.join("side", onMonitor(2, true));
  auto left = w.join("left", onMonitor(0, true));
  for (int t = 0; t < 3; ++t) w.tick();
  ASSERT_EQ(primary->sent().size(), 1u);
  ASSERT_EQ(side->sent().size(), 1u);
  ASSERT_EQ(left->sent().size(), 1u);

  w.Desktop.paint(kPrimary, kYellow);
  w.tick();
  ASSERT_EQ(primary->sent().size(), 2u);
  EXPECT_TRUE(allOf(last(*primary), kYellow));
  EXPECT_EQ(side->sent().size(), 1u);
  EXPECT_EQ(left->sent().size(), 1u);

  w.Desktop.paint(kSide, kWhite);
  w.tick();
  EXPECT_EQ(primary->sent().size(), 2u);
  ASSERT_EQ(side->sent().size(), 2u);
  EXPECT_TRUE(allOf(last(*side), kWhite));
  EXPECT_EQ(left->sent().size(), 1u);

  // A still desktop: nothing captured until the refresh is due.
  const auto captures = w.State.Captures;
  w.tick();
  EXPECT_EQ(w.State.Captures, captures);
}

TEST(MonitorFrames, ThePointerIsDrawnWhereItIsOnTheMonitorItIsOn) {
  CursorImage pointer;
  pointer.Width = pointer.Height = 40;
  pointer.Pixels = std::make_shared<std::vector<uint32_t>>(40 * 40, 0xFFFFFFFFu);
  pointer.Shape = 1;
  struct Case {
    const char* Name;
    Point At;                 // in monitor coordinates
    Point OnSide, OnPrimary;  // where it shows, or -1,-1
  };
  const Case cases[] = {
      {"on the side monitor", {800, 60}, {160 + 20, 100 + 20}, {-1, -1}},
      {"on the primary", {100, 200}, {-1, -1}, {100 + 20, 200 + 20}},
  };
  World w;
  auto primary = w.join("primary", onMonitor(-1, false, true));
  auto side = w.join("side", onMonitor(2, false, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pointer.Position = c.At;
    w.Desktop.Pointer = pointer;
    w.tick();
    const Decoded p = last(*primary), s = last(*side);
    ASSERT_TRUE(p.Ok && s.Ok);
    if (c.OnSide.X >= 0) {
      EXPECT_TRUE(near(s, static_cast<int>(c.OnSide.X), static_cast<int>(c.OnSide.Y), kWhite));
    } else {
      EXPECT_TRUE(allOf(s, kGreen));
    }
    if (c.OnPrimary.X >= 0) {
      EXPECT_TRUE(near(p, static_cast<int>(c.OnPrimary.X), static_cast<int>(c.OnPrimary.Y), kWhite));
    } else {
      EXPECT_TRUE(allOf(p, kRed));
    }
  }
}

TEST(MonitorFrames, EachMonitorIsNarrowedToTheWidthLimitOnItsOwn) {
  World w;
  w.Settings.MaxWidth = 160;
  auto primary = w.join("primary", onMonitor(-1));
  auto side = w.join("side", onMonitor(2));
  w.tick();
  const Decoded p = last(*primary), s = last(*side);
  EXPECT_EQ(p.Width, 160);
  EXPECT_EQ(p.Height, 90);
  EXPECT_EQ(s.Width, 160);
  EXPECT_EQ(s.Height, 120);
  EXPECT_TRUE(allOf(p, kRed));
  EXPECT_TRUE(allOf(s, kGreen));
}

TEST(MonitorFrames, AMonitorThatGoesAwayLeavesItsSessionsOnThePrimaryAndItsStreamsGo) {
  World w;
  auto side = w.join("side", onMonitor(2));
  w.tick();
  ASSERT_TRUE(allOf(last(*side), kGreen));
  EXPECT_EQ(w.State.Monitors.size(), 1u);

  w.Desktop.Monitors.pop_back();
  w.Now += farlook::host::kMonitorListMaxAge;
  w.tick();
  const Decoded d = last(*side);
  EXPECT_EQ(d.Width, 640);
  EXPECT_TRUE(allOf(d, kRed));
  w.Now += farlook::host::kIdleMonitorStreams;
  w.tick();
  EXPECT_TRUE(w.State.Monitors.empty());
}

TEST(MonitorFrames, AMonitorTheDesktopCannotCaptureCostsTheOthersNothingAndTheListIsAskedAgain) {
  World w;
  // A layout the desktop no longer has: the side monitor reaches outside.
  w.Desktop.Monitors[2].Bounds.Max.X = 2000;
  auto side = w.join("side", onMonitor(2));
  auto left = w.join("left", onMonitor(0));
  auto primary = w.join("primary", std::nullopt);
  w.tick();
  EXPECT_TRUE(side->sent().empty());
  // The others are taken one by one instead.
  ASSERT_EQ(left->sent().size(), 1u);
  EXPECT_TRUE(allOf(last(*left), kBlue));
  ASSERT_EQ(primary->sent().size(), 1u);
  EXPECT_TRUE(allOf(last(*primary), kRed));
  const int asks = w.Desktop.MonitorAsks;
  w.Desktop.Monitors[2].Bounds = kSide;
  w.tick();
  EXPECT_EQ(w.Desktop.MonitorAsks, asks + 1);
  ASSERT_EQ(side->sent().size(), 1u);
  EXPECT_TRUE(allOf(last(*side), kGreen));
  // All three from one capture again.
  EXPECT_EQ(w.Desktop.Areas.back(), kAll);
}

TEST(CropImage, APartSharesThePixelsOfTheWhole) {
  auto whole = std::make_shared<RGBAImage>();
  whole->Bounds = {{0, 0}, {10, 6}};
  whole->Stride = 10 * 4 + 8;  // padding between rows
  whole->Order = PixelOrder::BGRX;
  whole->Pixels.resize(static_cast<size_t>(whole->Stride * 6));
  for (size_t i = 0; i < whole->Pixels.size(); ++i) whole->Pixels[i] = static_cast<uint8_t>(i * 7);
  const std::shared_ptr<const RGBAImage> shared = whole;
  struct Case {
    const char* Name;
    Rectangle Part;
    bool Made;
  };
  const Case cases[] = {
      {"inside", {{2, 1}, {7, 5}}, true},           {"the bottom right corner", {{9, 5}, {10, 6}}, true},
      {"all of it", {{0, 0}, {10, 6}}, true},       {"past the right", {{5, 0}, {11, 6}}, false},
      {"past the bottom", {{0, 3}, {4, 7}}, false}, {"before the left", {{-1, 0}, {3, 3}}, false},
      {"empty", {{3, 3}, {3, 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto part = farlook::host::cropImage(shared, c.Part);
    ASSERT_EQ(part != nullptr, c.Made);
    if (!part) continue;
    ASSERT_EQ(part->width(), c.Part.Max.X - c.Part.Min.X);
    ASSERT_EQ(part->height(), c.Part.Max.Y - c.Part.Min.Y);
    EXPECT_EQ(part->Order, PixelOrder::BGRX);
    for (int64_t y = 0; y < part->height(); ++y)
      for (int64_t x = 0; x < part->width() * 4; ++x)
        ASSERT_EQ(part->pixels()[y * part->Stride + x],
                  whole->Pixels[(y + c.Part.Min.Y) * whole->Stride + c.Part.Min.X * 4 + x]);
    // The last byte it may read is the whole's own.
    EXPECT_LE(part->pixels() + part->pixelBytes(), whole->Pixels.data() + whole->Pixels.size());
  }
}

}  // namespace
