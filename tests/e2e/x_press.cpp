// For the end-to-end tests: presses a button of one of farlook-host's windows
// on the X display as a person would, with the pointer. The window is found
// by its title (WM_NAME) among the root's children, the button among its
// children by name; the press is an XTEST click on the button's middle.
//   x_press TITLE BUTTON     waits up to 10 s for the button, presses it,
//                            prints "pressed"; exits with 1 if it never shows
//   x_press TITLE            prints "shown" or "none" for the window
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

Window named(Display* dpy, Window parent, const std::string& name) {
  Window rootRet, parentRet, *children = nullptr;
  unsigned n = 0;
  Window found = None;
  if (!XQueryTree(dpy, parent, &rootRet, &parentRet, &children, &n)) return None;
  for (unsigned i = 0; i < n && found == None; ++i) {
    char* got = nullptr;
    if (XFetchName(dpy, children[i], &got) && got != nullptr) {
      XWindowAttributes attrs{};
      if (name == got && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable)
        found = children[i];
      XFree(got);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE [BUTTON]\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 2;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may go meanwhile
  const Window root = DefaultRootWindow(dpy);
  if (argc == 2) {
    std::printf("%s\n", named(dpy, root, argv[1]) != None ? "shown" : "none");
    return 0;
  }
  for (int i = 0; i < 500; ++i) {
    const Window win = named(dpy, root, argv[1]);
    const Window button = win != None ? named(dpy, win, argv[2]) : None;
    XWindowAttributes attrs{};
    Window child;
    int x = 0, y = 0;
    if (button != None && XGetWindowAttributes(dpy, button, &attrs) &&
        XTranslateCoordinates(dpy, button, root, attrs.width / 2, attrs.height / 2, &x, &y, &child)) {
      XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XSync(dpy, False);
      std::printf("pressed\n");
      return 0;
    }
    usleep(20000);
  }
  return 1;
}
