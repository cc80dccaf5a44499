// The display connection of the X11 layer on private Xvfbs: each connection
// takes its own errors and no other's, a server that goes away is noted on
// each of its connections without ending the process, and a display is
// opened again only after the pause.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_connection.h"
#include "support/private_xvfb.h"

namespace {

using farlook::platform::x11::XConnection;
using farlook::testsupport::DisplayVariable;
using farlook::testsupport::PrivateXvfb;
using namespace std::chrono_literals;

int passedOn = 0;  // errors that reached the handler installed before the layer's
int countError(Display*, XErrorEvent*) {
  ++passedOn;
  return 0;
}

// A request the server refuses: no such window.
void refusedRequest(Display* dpy) {
  XMapWindow(dpy, static_cast<Window>(0x7fffff00));
  XSync(dpy, False);
}

bool start(PrivateXvfb& server) { return server.start({"-screen", "0", "320x240x24"}); }

// First in this file: the handler it counts with must be installed before the
// layer installs its own.
TEST(XConnection, ErrorsAndLossGoToTheirOwnConnection) {
  XSetErrorHandler(countError);
  PrivateXvfb server;
  ASSERT_TRUE(start(server));
  DisplayVariable display(server.name());
  XConnection a(100ms), b(100ms);
  Display* da = a.open();
  Display* db = b.open();
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(a.open(), da);  // an open display is kept
  Display* other = XOpenDisplay(server.name().c_str());
  ASSERT_NE(other, nullptr);

  refusedRequest(da);
  EXPECT_TRUE(a.refused());
  EXPECT_FALSE(b.refused());
  EXPECT_EQ(passedOn, 0);
  a.clearRefused();
  EXPECT_FALSE(a.refused());
  refusedRequest(other);  // not the layer's: the handler from before gets it
  EXPECT_EQ(passedOn, 1);
  EXPECT_FALSE(a.refused() || b.refused());
  XCloseDisplay(other);

  server.stop();
  XSync(da, False);
  EXPECT_TRUE(a.lost());
  EXPECT_FALSE(b.lost());  // noticed at its own next round trip
  XSync(db, False);
  EXPECT_TRUE(b.lost());
  EXPECT_EQ(a.display(), da);  // a lost display stays until it is closed

  // Another server: a closed connection opens there, afresh.
  PrivateXvfb another;
  ASSERT_TRUE(start(another));
  DisplayVariable next(another.name());
  a.close();
  EXPECT_EQ(a.display(), nullptr);
  std::this_thread::sleep_for(150ms);
  Display* again = a.open();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(a.lost());
  refusedRequest(again);
  EXPECT_TRUE(a.refused());
  EXPECT_FALSE(b.refused());
}

TEST(XConnection, MissingDisplayIsTriedAgainAfterThePause) {
  PrivateXvfb server;
  ASSERT_TRUE(start(server));
  DisplayVariable nobody(":9999");
  XConnection c(1s);
  EXPECT_EQ(c.open(), nullptr);
  {
    DisplayVariable display(server.name());
    EXPECT_EQ(c.open(), nullptr);  // within the pause: not tried
    std::this_thread::sleep_for(1100ms);
    EXPECT_NE(c.open(), nullptr);
  }
  // A set-up that refuses the display closes it again.
  DisplayVariable display(server.name());
  XConnection d(10ms);
  EXPECT_EQ(d.open([](Display*) { return false; }), nullptr);
  EXPECT_EQ(d.display(), nullptr);
}

// A serving thread: failed opens wait the pause, a lost display is closed
// and waited for, and a display that serve is done with is closed.
TEST(XConnection, ServeWhileOpensServesAndWaits) {
  // Told apart by their widths.
  PrivateXvfb server, another;
  ASSERT_TRUE(server.start({"-screen", "0", "320x240x24"}));
  ASSERT_TRUE(another.start({"-screen", "0", "640x480x24"}));
  DisplayVariable display(":9999");
  XConnection conn(50ms);
  std::vector<std::string> steps;
  int rounds = 0;
  conn.serveWhile([&] { return ++rounds <= 4; },
                  [&](std::chrono::milliseconds pause) {
                    steps.push_back("wait " + std::to_string(pause.count()));
                    setenv("DISPLAY", (rounds == 1 ? server : another).name().c_str(), 1);
                  },
                  [&](Display* dpy) {
                    steps.push_back("serve " + std::to_string(DisplayWidth(dpy, DefaultScreen(dpy))));
                    if (rounds == 2) {
                      server.stop();
                      XSync(dpy, False);  // lost: the next open waits first
                    }
                    EXPECT_EQ(conn.display(), dpy);
                  });
  EXPECT_EQ(conn.display(), nullptr);
  const std::vector<std::string> want = {"wait 50", "serve 320", "wait 50", "serve 640", "serve 640"};
  EXPECT_EQ(steps, want);
}

}  // namespace
