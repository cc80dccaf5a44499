// A primary RandR monitor set on an X display by a test, and taken away again.
// Include after the headers that Xlib's macros would break.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace farlook::testsupport {

// Sets a primary monitor named name at (x, y), w x h pixels (mw x mh mm),
// and waits for the server to have it. nullptr when it could not be made.
inline XRRMonitorInfo* setPrimaryMonitor(Display* dpy, const char* name, int x, int y, int w, int h, int mw = 0,
                                         int mh = 0) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  if (monitor == nullptr) return nullptr;
  monitor->name = XInternAtom(dpy, name, False);
  monitor->primary = True;
  monitor->x = x;
  monitor->y = y;
  monitor->width = w;
  monitor->height = h;
  monitor->mwidth = mw;
  monitor->mheight = mh;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), monitor);
  XSync(dpy, False);
  return monitor;
}

// Deletes the monitor from the display, waits for that, and frees it.
inline void deleteMonitor(Display* dpy, XRRMonitorInfo* monitor) {
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), monitor->name);
  XSync(dpy, False);
  XFree(monitor);
}

}  // namespace farlook::testsupport
