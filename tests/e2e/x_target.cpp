// A test window for the end-to-end test: a plain rectangle of a known colour
// at a known place on the X display, holding the keyboard focus, that reports
// on standard output what reaches it:
//   "ready"                   once it is on screen
//   "button B X Y"            a button press at root coordinates X, Y
//   "key KEYSYM"              a key press, as the keysym in hex
//   "mods KEYSYM STATE"       after it, the modifier mask held then, in hex
// A line "color RRGGBB" on standard input repaints the window in that colour
// and is answered with the same line once the X server has it.
// Usage: x_target X Y WIDTH HEIGHT RRGGBB
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT RRGGBB\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  unsigned w = static_cast<unsigned>(std::atoi(argv[3])), h = static_cast<unsigned>(std::atoi(argv[4]));
  unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_target: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor) {
    std::fprintf(stderr, "x_target: needs a TrueColor visual\n");
    return 1;
  }
  // Build the pixel from the visual's masks rather than assume 0xRRGGBB.
  auto place = [](unsigned long value, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return (value & mask) << shift;
  };
  auto pixelOf = [&](unsigned long c) {
    return place((c >> 16) & 0xff, visual->red_mask) | place((c >> 8) & 0xff, visual->green_mask) |
           place(c & 0xff, visual->blue_mask);
  };
  unsigned long pixel = pixelOf(rgb);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = pixel;
  attrs.override_redirect = True;  // no window manager runs on the test display
  attrs.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);

  bool ready = false;
  std::string input;
  bool stdinOpen = true;
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    if (XPending(dpy) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(xfd, &fds);
      if (stdinOpen) FD_SET(0, &fds);
      if (select(xfd + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
      if (stdinOpen && FD_ISSET(0, &fds)) {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
          stdinOpen = false;  // no commands will come
          continue;
        }
        input.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
          std::string line = input.substr(0, nl);
          if (line.rfind("color ", 0) != 0) continue;
          XSetWindowBackground(dpy, win, pixelOf(std::strtoul(line.c_str() + 6, nullptr, 16)));
          XClearWindow(dpy, win);
          XSync(dpy, False);
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        }
      }
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
      case Expose:
        if (!ready) {
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          XSync(dpy, False);
          ready = true;
          std::printf("ready\n");
          std::fflush(stdout);
        }
        break;
      case ButtonPress:
        std::printf("button %u %d %d\n", ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
        std::fflush(stdout);
        break;
      case MappingNotify:
        // The host binds characters to spare keycodes; without this, Xlib
        // would read new key events through its old copy of the keymap.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress: {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        // The modifiers held at the press (X's state mask), on a line of their own.
        std::printf("key %lx\nmods %lx %x\n", static_cast<unsigned long>(sym), static_cast<unsigned long>(sym),
                    ev.xkey.state);
        std::fflush(stdout);
        break;
      }
      default:
        break;
    }
  }
}
