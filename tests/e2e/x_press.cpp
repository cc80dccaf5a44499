// For the end-to-end tests: presses a button of one of farlook-host's windows
// on the X display as a person would, with the pointer. The window is found
// by its title (WM_NAME) among the root's children, the button among its
// children by name; the press is an XTEST click on the button's middle.
//   x_press TITLE BUTTON     waits up to 10 s for the button, presses it,
//                            prints "pressed"; exits with 1 if it never shows
//   x_press TITLE            prints "shown" or "none" for the window
//   x_press --type TITLE TEXT  waits up to 10 s for the window, types TEXT
//                            (printable ASCII) on the keyboard with XTEST and
//                            then Return, prints "typed"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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

// One key press and release, with Shift around it when the keysym is on the
// key's second level.
bool typeKey(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return false;
  const bool shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
  const KeyCode shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(dpy, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shiftCode, False, CurrentTime);
  XSync(dpy, False);
  usleep(2000);
  return true;
}

int typeInto(Display* dpy, const std::string& title, const std::string& text) {
  for (int i = 0; i < 500 && named(dpy, DefaultRootWindow(dpy), title) == None; ++i) usleep(20000);
  if (named(dpy, DefaultRootWindow(dpy), title) == None) return 1;
  usleep(200000);  // the window takes the keyboard once it is drawn
  for (const char c : text) {
    // Printable ASCII keysyms are the characters' own codes.
    if (!typeKey(dpy, static_cast<KeySym>(static_cast<unsigned char>(c)))) {
      std::fprintf(stderr, "no key for %c\n", c);
      return 1;
    }
  }
  typeKey(dpy, XK_Return);
  std::printf("typed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--type") {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return 2;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return typeInto(dpy, argv[2], argv[3]);
  }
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
