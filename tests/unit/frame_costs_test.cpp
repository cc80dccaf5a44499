// What a tick costs beside what it sends: the pointer is drawn without a copy
// of the whole capture, and a full frame is not encoded for channels that
// cannot take it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/frames/frame_loop.h"
#include "host/codec/scale.h"
#include "support/desktop_fixture.h"
#include "support/fake_channel.h"

namespace {

using farlook::host::FrameLoopState;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::platform::CursorImage;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;

RGBAImage pattern(int64_t w, int64_t h, PixelOrder order) {
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4 + 16;  // padding between rows
  img.Order = order;
  img.Pixels.resize(static_cast<size_t>(img.Stride * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w * 4; ++x) img.Pixels[y * img.Stride + x] = static_cast<uint8_t>((x * 7 + y * 13) & 0xff);
  return img;
}

// 24 x 20, opaque red, a half-transparent band and a fully clear corner.
CursorImage pointerAt(int64_t x, int64_t y) {
  CursorImage c;
  c.Position = {x, y};
  c.Hotspot = {3, 2};
  c.Width = 24;
  c.Height = 20;
  auto px = std::make_shared<std::vector<uint32_t>>(24 * 20, 0xFFFF0000u);
  for (int i = 0; i < 24 * 5; ++i) (*px)[i] = 0x80004000u;  // premultiplied half green
  for (int i = 0; i < 4; ++i) (*px)[24 * 19 + i] = 0;
  c.Pixels = px;
  c.Shape = 7;
  return c;
}

std::vector<uint8_t> rows(const RGBAImage& img) {
  std::vector<uint8_t> out;
  for (int64_t y = 0; y < img.height(); ++y)
    out.insert(out.end(), img.pixels() + y * img.Stride, img.pixels() + y * img.Stride + img.width() * 4);
  return out;
}

TEST(PointerPicture, TheSamePixelsAsDrawingOnTheCaptureAndNarrowingIt) {
  struct Case {
    const char* Name;
    int64_t W, H, MaxWidth;
    int64_t X, Y;
  };
  const Case cases[] = {
      {"narrowed", 1920, 1080, 1280, 1000, 500},
      {"narrowed by an odd ratio", 1366, 768, 1000, 700, 300},
      {"not narrowed", 1280, 720, 1280, 600, 400},
      {"off the top left", 1920, 1080, 1280, 1, 0},
      {"off the bottom right", 1920, 1080, 1280, 1915, 1075},
      {"outside", 1920, 1080, 1280, 5000, 5000},
  };
  for (const Case& c : cases) {
    for (PixelOrder order : {PixelOrder::BGRX, PixelOrder::RGBA}) {
      const auto captured = std::make_shared<const RGBAImage>(pattern(c.W, c.H, order));
      const auto before = rows(*captured);
      const CursorImage cursor = pointerAt(c.X, c.Y);
      const auto want = farlook::host::scaleDown(std::make_shared<const RGBAImage>(
                                                     farlook::platform::withCursor(*captured, cursor)),
                                                 c.MaxWidth);
      std::shared_ptr<RGBAImage> buffer;
      const auto got = farlook::host::pointerPicture(captured, cursor, c.MaxWidth, buffer);
      ASSERT_TRUE(got) << c.Name;
      ASSERT_EQ(got->width(), want->width()) << c.Name;
      ASSERT_EQ(got->height(), want->height()) << c.Name;
      EXPECT_EQ(got->Order, order) << c.Name;
      EXPECT_TRUE(rows(*got) == rows(*want)) << c.Name;
      EXPECT_TRUE(rows(*captured) == before) << c.Name << ": the capture was written";
    }
  }
}

TEST(PointerPicture, WithoutNarrowingTheKindsBufferIsReusedWhileNobodyHoldsIt) {
  const auto captured = std::make_shared<const RGBAImage>(pattern(1280, 720, PixelOrder::BGRX));
  std::shared_ptr<RGBAImage> buffer;
  const RGBAImage* first = farlook::host::pointerPicture(captured, pointerAt(10, 10), 1280, buffer).get();
  const uint8_t* bytes = buffer->Pixels.data();
  const auto second = farlook::host::pointerPicture(captured, pointerAt(50, 50), 1280, buffer);
  EXPECT_EQ(second.get(), first);
  EXPECT_EQ(buffer->Pixels.data(), bytes) << "no new memory for the same size";
  // Still held (by a frame being encoded, say): a new buffer, the old one untouched.
  const auto before = rows(*second);
  const auto third = farlook::host::pointerPicture(captured, pointerAt(90, 90), 1280, buffer);
  EXPECT_NE(third.get(), second.get());
  EXPECT_TRUE(rows(*second) == before);
}

class Desktop final : public farlook::platform::Desktop {
 public:
  RGBAImage Image = farlook::testsupport::fixtureDesktop();
  farlook::platform::ScreenSize screenSize() override { return {Image.width(), Image.height()}; }
  std::optional<RGBAImage> captureScreen() override { return Image; }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}
};

TEST(FullFrame, NotEncodedWhileNoChannelCouldTakeItButNowAndThen) {
  Registry reg;
  Desktop desktop;
  ASSERT_FALSE(desktop.Image.Pixels.empty()) << "fixture missing";
  std::vector<std::shared_ptr<farlook::testsupport::RecordingChannel>> channels;
  for (const char* id : {"a", "b"}) {
    auto ch = std::make_shared<farlook::testsupport::RecordingChannel>();
    ch->MaxMessage = 20000;  // well below the full frame of the busy desktop
    auto entry = std::make_shared<PeerEntry>();
    entry->FramesDC = ch;
    entry->Session = std::make_shared<farlook::host::SessionState>(id);
    reg.peers[id] = entry;
    channels.push_back(ch);
  }
  FrameLoopState state;
  FrameSettings settings;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const int ticks = 60;
  for (int t = 0; t < ticks; ++t) {
    now += farlook::host::frameInterval(settings.FPS);
    ASSERT_EQ(farlook::host::tickOnce(settings, reg, desktop, state, now), farlook::host::TickResult::Sent);
  }
  for (const auto& ch : channels) {
    ASSERT_EQ(ch->sent().size(), static_cast<size_t>(ticks));
    for (const auto& f : ch->sent()) EXPECT_LE(f->size(), 20000u);
  }
  // One reduced frame a tick, the ladder's first descent, and a full frame
  // at the start and once per probe period.
  const int64_t probes = 1 + ticks / farlook::host::kFullFrameProbeTicks;
  EXPECT_LE(state.Encodes, ticks + probes + 6) << "a full frame was encoded on every tick";
  // A channel that can take it gets the full frame again at once.
  channels[0]->MaxMessage = 1073741823;
  now += farlook::host::frameInterval(settings.FPS);
  farlook::host::tickOnce(settings, reg, desktop, state, now);
  EXPECT_GT(channels[0]->sent().back()->size(), 20000u);
}

}  // namespace
