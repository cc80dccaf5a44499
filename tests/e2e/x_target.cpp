// A test window for the end-to-end test: a plain rectangle of a known colour
// at a known place on the X display, holding the keyboard focus, that reports
// on standard output what reaches it:
//   "ready"                   once it is on screen
//   "button B X Y"            a button press at root coordinates X, Y
//   "key KEYSYM"              a key press, as the keysym in hex
// Usage: x_target X Y WIDTH HEIGHT RRGGBB
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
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
  unsigned long pixel = place((rgb >> 16) & 0xff, visual->red_mask) | place((rgb >> 8) & 0xff, visual->green_mask) |
                        place(rgb & 0xff, visual->blue_mask);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = pixel;
  attrs.override_redirect = True;  // no window manager runs on the test display
  attrs.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);

  bool ready = false;
  for (;;) {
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
        std::printf("key %lx\n", static_cast<unsigned long>(sym));
        std::fflush(stdout);
        break;
      }
      default:
        break;
    }
  }
}
