// The pointer in the picture on a private Xvfb: a pointer of a known shape at
// a known place shows in the frames of a controller that asked for it and not
// in those of one that did not, and a move of it alone is a change for the
// first only.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <memory>

#include "host/frames/frame_loop.h"
#include "platform/desktop.h"
#include "support/fake_channel.h"
#include "support/jpeg_decode.h"
#include "support/private_xvfb.h"

namespace {

using farlook::host::FrameLoopState;
using farlook::host::FrameOptions;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::testsupport::decodeJpegWithoutWarnings;
using farlook::testsupport::RecordingChannel;

struct Controller {
  std::shared_ptr<RecordingChannel> Frames = std::make_shared<RecordingChannel>();
  std::shared_ptr<SessionState> Session;
};

Controller join(Registry& registry, const std::string& id, FrameOptions options) {
  Controller c;
  c.Session = std::make_shared<SessionState>(id);
  c.Session->setOptions(options);
  auto entry = std::make_shared<PeerEntry>();
  entry->FramesDC = c.Frames;
  entry->Session = c.Session;
  registry.peers[id] = entry;
  return c;
}

std::array<int, 3> pixel(const farlook::testsupport::Decoded& d, int x, int y) {
  const uint8_t* p = d.RGB.data() + (size_t(y) * d.Width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

TEST(PointerInPicture, OnlyAskingControllersSeeItAndItsMovesAreTheirChanges) {
  farlook::testsupport::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "320x240x24"}));
  farlook::testsupport::DisplayVariable display(xvfb.name());
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);

  // A grey window over the whole screen, and a 16 x 16 red square as its
  // pointer with the hotspot at its top-left corner.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x808080;
  const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  const Pixmap bits = XCreatePixmap(dpy, win, 16, 16, 1);
  const GC gc = XCreateGC(dpy, bits, 0, nullptr);
  XSetForeground(dpy, gc, 1);
  XFillRectangle(dpy, bits, gc, 0, 0, 16, 16);
  XColor red{}, blue{};
  red.red = 0xFFFF;
  blue.blue = 0xFFFF;
  const Cursor square = XCreatePixmapCursor(dpy, bits, bits, &red, &blue, 0, 0);
  XDefineCursor(dpy, win, square);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 100, 80);
  XSync(dpy, False);

  auto desktop = farlook::platform::systemDesktop();
  const auto cursor = desktop->cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->Position.X, 100);
  EXPECT_EQ(cursor->Position.Y, 80);
  EXPECT_EQ(cursor->Width, 16);

  Registry registry;
  const Controller asking = join(registry, "asking", {.ChangesOnly = true, .Cursor = true});
  const Controller plain = join(registry, "plain", {.ChangesOnly = true});
  FrameSettings settings;
  settings.Quality = 90;
  FrameLoopState state;
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(farlook::host::tickOnce(settings, registry, *desktop, state, now), farlook::host::TickResult::Sent);
  ASSERT_EQ(asking.Frames->sent().size(), 1u);
  ASSERT_EQ(plain.Frames->sent().size(), 1u);
  EXPECT_EQ(state.Captures, 1);  // one capture serves both kinds
  EXPECT_EQ(state.Encodes, 2);   // and each kind is encoded once

  const auto with = decodeJpegWithoutWarnings(*asking.Frames->sent()[0]);
  const auto without = decodeJpegWithoutWarnings(*plain.Frames->sent()[0]);
  ASSERT_TRUE(with.Ok && without.Ok);
  ASSERT_EQ(with.Width, 320);
  EXPECT_TRUE(near(pixel(with, 108, 88), {255, 0, 0}));
  EXPECT_TRUE(near(pixel(with, 100 + 20, 80 + 20), {128, 128, 128}));  // past the square
  EXPECT_TRUE(near(pixel(with, 98, 78), {128, 128, 128}));             // before it
  EXPECT_TRUE(near(pixel(without, 108, 88), {128, 128, 128}));

  // Only the pointer moves: a new picture for the asking controller; the
  // plain one's picture did not change.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 200, 150);
  XSync(dpy, False);
  now += std::chrono::milliseconds(70);
  ASSERT_EQ(farlook::host::tickOnce(settings, registry, *desktop, state, now), farlook::host::TickResult::Sent);
  ASSERT_EQ(asking.Frames->sent().size(), 2u);
  const auto moved = decodeJpegWithoutWarnings(*asking.Frames->sent()[1]);
  ASSERT_TRUE(moved.Ok);
  EXPECT_TRUE(near(pixel(moved, 208, 158), {255, 0, 0}));
  EXPECT_TRUE(near(pixel(moved, 108, 88), {128, 128, 128}));
  EXPECT_EQ(plain.Frames->sent().size(), 1u);

  // Still: nobody is sent anything until a refresh is due.
  now += std::chrono::milliseconds(70);
  farlook::host::tickOnce(settings, registry, *desktop, state, now);
  EXPECT_EQ(asking.Frames->sent().size(), 2u);
  EXPECT_EQ(plain.Frames->sent().size(), 1u);

  XCloseDisplay(dpy);
}

}  // namespace
