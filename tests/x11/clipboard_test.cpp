// The clipboard both ways on a private Xvfb: text from a controller is read
// back from CLIPBOARD and PRIMARY by another X client, and text another X
// client puts on CLIPBOARD reaches the controllers that asked, only them.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/desktop/clipboard_bridge.h"
#include "platform/x11/x11_clipboard.h"
#include "support/fake_channel.h"
#include "support/private_xvfb.h"

namespace {

using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::testsupport::RecordingChannel;
using Clock = std::chrono::steady_clock;

std::shared_ptr<RecordingChannel> join(Registry& registry, const std::string& id, bool clipboard) {
  auto ctrl = std::make_shared<RecordingChannel>();
  auto session = std::make_shared<SessionState>(id);
  session->setOptions({.Clipboard = clipboard});
  auto entry = std::make_shared<PeerEntry>();
  entry->CtrlDC = ctrl;
  entry->Session = session;
  registry.peers[id] = entry;
  return ctrl;
}

// Another X client asks the owner of selection for target and reads what
// it converts; nothing when it refuses or does not answer within a second.
std::optional<std::string> ask(Display* dpy, Window win, Atom selection, Atom target) {
  const Atom prop = XInternAtom(dpy, "TEST_PROP", False);
  XConvertSelection(dpy, selection, target, prop, win, CurrentTime);
  XFlush(dpy);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < deadline) {
    XEvent ev;
    if (XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev)) {
      if (ev.xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
      std::string out;
      if (format == 32 && data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          char* name = XGetAtomName(dpy, atoms[i]);
          out += std::string(name) + " ";
          XFree(name);
        }
      } else if (data != nullptr) {
        out.assign(reinterpret_cast<const char*>(data), count);
      }
      if (data != nullptr) XFree(data);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(X11Clipboard, BothWays) {
  farlook::testsupport::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "320x240x24"}));
  farlook::testsupport::DisplayVariable display(xvfb.name());
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);

  Registry registry;
  const auto asking = join(registry, "asking", true);
  const auto other = join(registry, "other", false);
  const farlook::host::ClipboardBridge bridge(registry, farlook::platform::systemClipboard());

  // From a controller: on CLIPBOARD and PRIMARY, as UTF-8, Latin-1 and in the list of targets.
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93\nline two";
  bridge.controllerMessage(R"({"type":"clipboard","text":"h\u00e9llo \u2713\nline two"})");
  std::optional<std::string> got;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline && got != text;)
    got = ask(dpy, win, clipboard, utf8);
  EXPECT_EQ(got, text);
  EXPECT_EQ(ask(dpy, win, XA_PRIMARY, utf8), text);
  EXPECT_EQ(ask(dpy, win, clipboard, XA_STRING), "h\xE9llo ?\nline two");
  EXPECT_EQ(ask(dpy, win, clipboard, XInternAtom(dpy, "TARGETS", False)), "TARGETS UTF8_STRING STRING ");
  EXPECT_EQ(ask(dpy, win, clipboard, XA_INTEGER), std::nullopt);  // refused
  // Not sent back to anyone: it is the controller's own text.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(asking->texts().empty());

  // Text over the limit is not taken: the clipboard keeps the last text.
  const std::string big(farlook::platform::kClipboardLimit + 1, 'x');
  bridge.controllerMessage(R"({"type":"clipboard","text":")" + big + "\"}");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ask(dpy, win, clipboard, utf8), text);

  // Copied by an X client: the asking controller is sent it, the other not.
  // An owner may answer the request for UTF-8 with Latin-1 (STRING): it
  // arrives as UTF-8 all the same.
  struct Copy {
    Atom Type;
    std::string Bytes;
    std::string Sent;
  };
  const Copy copies[] = {
      {utf8, "copied on the host \"quoted\"", R"({"type":"clipboard","text":"copied on the host \"quoted\""})"},
      {XA_STRING, "caf\xE9 \xFF", "{\"type\":\"clipboard\",\"text\":\"caf\xC3\xA9 \xC3\xBF\"}"},
  };
  for (const Copy& copy : copies) {
    const size_t before = asking->texts().size();
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    XFlush(dpy);
    std::vector<std::string> seen;
    for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline && seen.size() <= before;) {
      XEvent ev;
      while (XCheckTypedWindowEvent(dpy, win, SelectionRequest, &ev)) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        if (req.target == utf8) {
          XChangeProperty(dpy, req.requestor, req.property, copy.Type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(copy.Bytes.data()),
                          static_cast<int>(copy.Bytes.size()));
          reply.property = req.property;
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy);
      }
      seen = asking->texts();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(seen.size(), before + 1) << copy.Bytes;
    EXPECT_EQ(seen.back(), copy.Sent);
  }
  EXPECT_TRUE(other->texts().empty());
  XCloseDisplay(dpy);
}

// A clipboard that goes away takes its thread with it: the thread lets go of
// the selections and its display, and nothing runs on after the object.
TEST(X11Clipboard, OneThatGoesAwayStopsAndJoinsItsThread) {
  farlook::testsupport::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "320x240x24"}));
  farlook::testsupport::DisplayVariable display(xvfb.name());
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  for (int round = 0; round < 3; ++round) {
    auto board = farlook::platform::x11::newClipboard();
    board->setText("round " + std::to_string(round));
    // It owns CLIPBOARD once its thread has a display (setText waits only briefly).
    Window held = XGetSelectionOwner(dpy, clipboard);
    for (auto deadline = Clock::now() + std::chrono::seconds(5); held == None && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      held = XGetSelectionOwner(dpy, clipboard);
    }
    ASSERT_NE(held, static_cast<Window>(None)) << round;
    board.reset();
    // Joined: its display is closed, and the server drops its ownership as
    // soon as it sees the connection gone.
    Window owner = XGetSelectionOwner(dpy, clipboard);
    for (auto deadline = Clock::now() + std::chrono::seconds(5); owner != None && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      owner = XGetSelectionOwner(dpy, clipboard);
    }
    EXPECT_EQ(owner, static_cast<Window>(None)) << round;
  }
  XCloseDisplay(dpy);
}

}  // namespace
