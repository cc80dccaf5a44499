// A busy desktop for the shaped-link tests: a window over the whole screen
// whose left part is text scrolling up all the time (60 pixels a second),
// beside a still panel of large glyphs (the fixed font drawn 3 times larger,
// to be read at any width the picture is sent at) and a patch of one colour.
// It reports on standard output:
//   "ready"                    once it is on screen
// and answers lines on standard input:
//   "color RRGGBB"             repaints the patch, answered with the same line
//                              once the X server has it
//   "dump X Y W H"             "dump W H HEX" with the RGB of that part of the
//                              window, row by row (the source of a picture test)
// Usage: x_scroll WIDTH HEIGHT
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kScale = 3;             // of the glyph panel
constexpr int kStep = 2;              // pixels scrolled a tick
constexpr long kTickMicros = 33'333;  // 30 ticks a second
constexpr int kLine = 13;             // the fixed font's line

const char* const kGlyphs[] = {"FARLOOK 2026", "0123456789+=", "ABCDEFGHIJKL", "mnopqrstuvwx"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const int W = std::atoi(argv[1]), H = std::atoi(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_scroll: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor) {
    std::fprintf(stderr, "x_scroll: needs a TrueColor visual\n");
    return 1;
  }
  auto place = [](unsigned long value, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return (value & mask) << shift;
  };
  auto pixelOf = [&](unsigned long c) {
    return place((c >> 16) & 0xff, visual->red_mask) | place((c >> 8) & 0xff, visual->green_mask) |
           place(c & 0xff, visual->blue_mask);
  };
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return static_cast<unsigned>((pixel >> shift) & mask);
  };
  const unsigned long white = pixelOf(0xffffff), black = pixelOf(0x000000);
  unsigned long patch = pixelOf(0x3050d0);

  // The parts of the window.
  const int scrollW = W * 2 / 3;
  const int panelX = scrollW + 20, panelY = 40, panelW = W - panelX - 20;
  const int panelH = static_cast<int>(sizeof kGlyphs / sizeof kGlyphs[0]) * kLine * kScale + 2 * kScale;
  const int patchY = panelY + panelH + 40, patchH = H - patchY - 40;

  XSetWindowAttributes attrs{};
  attrs.background_pixel = white;
  attrs.override_redirect = True;  // no window manager runs on the test display
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(W), static_cast<unsigned>(H), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const unsigned depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
  Pixmap scroll = XCreatePixmap(dpy, win, static_cast<unsigned>(scrollW), static_cast<unsigned>(H), depth);

  // The glyphs at the font's own size, read back and drawn larger.
  const int smallW = panelW / kScale, smallH = panelH / kScale;
  Pixmap small = XCreatePixmap(dpy, win, static_cast<unsigned>(smallW), static_cast<unsigned>(smallH), depth);
  XSetForeground(dpy, gc, white);
  XFillRectangle(dpy, small, gc, 0, 0, static_cast<unsigned>(smallW), static_cast<unsigned>(smallH));
  XSetForeground(dpy, gc, black);
  for (size_t i = 0; i < sizeof kGlyphs / sizeof kGlyphs[0]; ++i)
    XDrawString(dpy, small, gc, 2, kLine * static_cast<int>(i + 1) - 2, kGlyphs[i],
                static_cast<int>(std::strlen(kGlyphs[i])));
  XImage* glyphs = XGetImage(dpy, small, 0, 0, static_cast<unsigned>(smallW), static_cast<unsigned>(smallH), AllPlanes,
                             ZPixmap);

  auto drawPanel = [&] {
    XSetForeground(dpy, gc, white);
    XFillRectangle(dpy, win, gc, panelX, panelY, static_cast<unsigned>(panelW), static_cast<unsigned>(panelH));
    XSetForeground(dpy, gc, black);
    for (int y = 0; y < smallH; ++y)
      for (int x = 0; x < smallW; ++x)
        if (XGetPixel(glyphs, x, y) != white)
          XFillRectangle(dpy, win, gc, panelX + x * kScale, panelY + y * kScale, kScale, kScale);
  };
  auto drawPatch = [&] {
    XSetForeground(dpy, gc, patch);
    XFillRectangle(dpy, win, gc, panelX, patchY, static_cast<unsigned>(panelW), static_cast<unsigned>(patchH));
  };
  long offset = 0;
  auto drawScroll = [&] {
    XSetForeground(dpy, gc, white);
    XFillRectangle(dpy, scroll, gc, 0, 0, static_cast<unsigned>(scrollW), static_cast<unsigned>(H));
    XSetForeground(dpy, gc, black);
    const long first = offset / kLine;
    const int shift = static_cast<int>(offset % kLine);
    char text[160];
    for (int i = 0; i <= H / kLine + 1; ++i) {
      const long n = first + i;
      const int len = std::snprintf(text, sizeof text, "%06ld  the quick brown fox jumps over the lazy dog  %08lx  %s",
                                    n, static_cast<unsigned long>(n * 2654435761u), kGlyphs[n % 4]);
      XDrawString(dpy, scroll, gc, 4, (i + 1) * kLine - shift - 3, text, len);
    }
    XCopyArea(dpy, scroll, win, gc, 0, 0, static_cast<unsigned>(scrollW), static_cast<unsigned>(H), 0, 0);
  };

  XMapRaised(dpy, win);
  XSync(dpy, False);

  bool ready = false;
  std::string input;
  bool stdinOpen = true;
  const int xfd = ConnectionNumber(dpy);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != MapNotify && ev.type != Expose) continue;
      drawPanel();
      drawPatch();
      drawScroll();
      XSync(dpy, False);
      if (!ready) {
        ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (ready && now >= next) {
      offset += kStep;
      drawScroll();
      XFlush(dpy);
      next += std::chrono::microseconds(kTickMicros);
      if (next < now) next = now + std::chrono::microseconds(kTickMicros);
    }
    const long wait = std::max<long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(next - std::chrono::steady_clock::now()).count());
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    if (stdinOpen) FD_SET(0, &fds);
    timeval tv{wait / 1000000, wait % 1000000};
    if (select(xfd + 1, &fds, nullptr, nullptr, &tv) <= 0 || !stdinOpen || !FD_ISSET(0, &fds)) continue;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;  // no commands will come
      continue;
    }
    input.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
      const std::string line = input.substr(0, nl);
      if (line.rfind("color ", 0) == 0) {
        patch = pixelOf(std::strtoul(line.c_str() + 6, nullptr, 16));
        drawPatch();
        XSync(dpy, False);
        std::printf("%s\n", line.c_str());
      } else if (line.rfind("dump ", 0) == 0) {
        int x = 0, y = 0, w = 0, h = 0;
        if (std::sscanf(line.c_str() + 5, "%d %d %d %d", &x, &y, &w, &h) != 4 || w <= 0 || h <= 0) continue;
        XImage* img = XGetImage(dpy, win, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!img) continue;
        std::printf("dump %d %d ", w, h);
        for (int yy = 0; yy < h; ++yy)
          for (int xx = 0; xx < w; ++xx) {
            const unsigned long p = XGetPixel(img, xx, yy);
            std::printf("%02x%02x%02x", channel(p, visual->red_mask), channel(p, visual->green_mask),
                        channel(p, visual->blue_mask));
          }
        std::printf("\n");
        XDestroyImage(img);
      }
      std::fflush(stdout);
    }
  }
}
