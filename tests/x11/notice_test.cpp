// The notice window on a private Xvfb, driven by the registry through the
// watcher: it appears with the first open controller, counts two, its button
// (an XTEST click) ends both sessions with a "Controller left" line each, and
// it goes with the last controller.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "host/desktop/notice.h"
#include "host/controllers/sessions.h"
#include "platform/notice.h"
#include "support/fake_channel.h"
#include "support/private_xvfb.h"
#include "unit/input_fake_desktop.h"

namespace {

using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::testsupport::RecordingChannel;
using Clock = std::chrono::steady_clock;

struct Shown {
  Window Win = None;
  long Count = 0;
  XWindowAttributes Attrs{};
};

// The root's child named as the notice is, with the count it carries.
std::optional<Shown> findNotice(Display* dpy) {
  Window rootRet, parent, *children = nullptr;
  unsigned n = 0;
  std::optional<Shown> found;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootRet, &parent, &children, &n)) return found;
  const Atom countAtom = XInternAtom(dpy, "FARLOOK_NOTICE_COUNT", False);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (!XFetchName(dpy, children[i], &name) || name == nullptr) continue;
    const bool match = std::string(name) == farlook::platform::kNoticeTitle;
    XFree(name);
    if (!match) continue;
    Shown s;
    s.Win = children[i];
    XGetWindowAttributes(dpy, s.Win, &s.Attrs);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, s.Win, countAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1)
      s.Count = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    found = s;
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Waits (5 s at most) until the notice is shown with count, or gone for 0.
std::optional<Shown> awaitNotice(Display* dpy, long count) {
  std::optional<Shown> s;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    s = findNotice(dpy);
    if (count == 0 ? !s : (s && s->Count == count && s->Attrs.map_state == IsViewable)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

std::shared_ptr<RecordingChannel> join(Registry& registry, const std::string& id, farlook::webrtc::ReadyState state) {
  auto ctrl = std::make_shared<RecordingChannel>();
  ctrl->State = state;
  auto entry = std::make_shared<PeerEntry>();
  entry->CtrlDC = ctrl;
  std::unique_lock lock(registry.peersMu);
  registry.peers[id] = entry;
  return ctrl;
}

void click(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

size_t sessions(Registry& registry) {
  std::shared_lock lock(registry.peersMu);
  return registry.peers.size();
}

TEST(X11Notice, FollowsTheControllersAndItsButtonEndsEverySession) {
  farlook::testsupport::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "640x480x24"}));
  farlook::testsupport::DisplayVariable display(xvfb.name());
  // The notice may go between listing the root's children and asking one of
  // them: that error is not the test's failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);

  Registry registry;
  farlook::testing::RecordingDesktop desktop;
  farlook::host::Sessions all(registry, desktop, [](const auto&) { return nullptr; });
  farlook::host::NoticeWatcher watcher(
      registry, farlook::platform::systemNotice(), [&] { all.endAll(); }, std::chrono::milliseconds(50));

  // A controller whose channels are not open yet is not counted.
  const auto first = join(registry, "first", farlook::webrtc::ReadyState::Connecting);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(findNotice(dpy));

  first->State = farlook::webrtc::ReadyState::Open;
  auto shown = awaitNotice(dpy, 1);
  ASSERT_TRUE(shown && shown->Count == 1);
  // Small, and inside the screen's bottom-right corner.
  EXPECT_LE(shown->Attrs.width, 320);
  EXPECT_LE(shown->Attrs.height, 80);
  EXPECT_TRUE(shown->Attrs.override_redirect);
  EXPECT_GT(shown->Attrs.x, 320);
  EXPECT_GT(shown->Attrs.y, 240);
  EXPECT_LE(shown->Attrs.x + shown->Attrs.width, 640);
  EXPECT_LE(shown->Attrs.y + shown->Attrs.height, 480);

  join(registry, "second", farlook::webrtc::ReadyState::Open);
  shown = awaitNotice(dpy, 2);
  ASSERT_TRUE(shown && shown->Count == 2);
  const int x = shown->Attrs.x, y = shown->Attrs.y, h = shown->Attrs.height, w = shown->Attrs.width;

  // On the text, not the button: nothing ends.
  click(dpy, x + w - 3, y + 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sessions(registry), 2u);

  // The button sits at the window's bottom left.
  ::testing::internal::CaptureStderr();
  click(dpy, x + 16, y + h - 12);
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline && sessions(registry) > 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sessions(registry), 0u);
  EXPECT_NE(log.find(" Controller left (first)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Controller left (second)\n"), std::string::npos) << log;
  EXPECT_FALSE(awaitNotice(dpy, 0));

  // Back with a new controller, and gone when it leaves.
  join(registry, "third", farlook::webrtc::ReadyState::Open);
  ASSERT_TRUE(awaitNotice(dpy, 1));
  {
    std::unique_lock lock(registry.peersMu);
    registry.peers.erase("third");
  }
  EXPECT_FALSE(awaitNotice(dpy, 0));
  XCloseDisplay(dpy);
}

}  // namespace
