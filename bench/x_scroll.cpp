// A scrolling scene on the X display for the whole-host benchmarks: the
// desktop fixture fills the screen, and a window in its middle scrolls its
// content up by a few rows a frame, as a page being read does (the same scene
// as video_bench's). Prints "ready" once the first picture is on screen and
// then scrolls at the given rate until killed.
// Usage: x_scroll FPS [ROWS_PER_FRAME]   (rows: the screen height / 90)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/video_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FPS [ROWS_PER_FRAME]\n", argv[0]);
    return 2;
  }
  const int fps = std::max(1, std::atoi(argv[1]));
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_scroll: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  const int step = argc > 2 ? std::atoi(argv[2]) : h / 90;
  Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor || DefaultDepth(dpy, screen) < 24 || visual->red_mask != 0xff0000 ||
      visual->blue_mask != 0xff) {
    std::fprintf(stderr, "x_scroll: needs a 24-bit TrueColor visual with red on top\n");
    return 1;
  }
  farlook::testsupport::ScrollingScene scene(w, h, step);
  if (!scene.ok()) {
    std::fprintf(stderr, "x_scroll: fixture missing\n");
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager on the bench display
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  std::vector<char> bgrx(static_cast<size_t>(w) * h * 4);
  XImage* img = XCreateImage(dpy, visual, static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0, bgrx.data(),
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  // Only the scrolling window's rows change after the first picture.
  const int x0 = w / 4, x1 = w - w / 4, y0 = h / 6, y1 = h - h / 6;
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  auto due = std::chrono::steady_clock::now();
  for (int n = 0;; ++n) {
    const farlook::platform::RGBAImage pic = scene.frame(n);
    const uint8_t* src = pic.pixels();
    for (size_t i = 0; i < bgrx.size(); i += 4) {
      bgrx[i] = static_cast<char>(src[i + 2]);
      bgrx[i + 1] = static_cast<char>(src[i + 1]);
      bgrx[i + 2] = static_cast<char>(src[i]);
      bgrx[i + 3] = 0;
    }
    if (n == 0)
      XPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    else
      XPutImage(dpy, win, gc, img, x0, y0, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    XSync(dpy, False);
    if (n == 0) {
      std::printf("ready %dx%d\n", w, h);
      std::fflush(stdout);
    }
    due += period;
    std::this_thread::sleep_until(due);
  }
}
