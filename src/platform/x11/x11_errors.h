#pragma once
// Xlib's error handlers are process-wide, and several parts of this layer
// (capture, input, clipboard, notice panels) open displays of their own. Each
// part adds a filter that takes the errors of its displays; the handlers
// installed here ask every filter, and an error no filter takes goes to the
// handlers that were installed before this layer's.
#include <X11/Xlib.h>

namespace farlook::platform::x11 {

// True when the error belongs to one of the part's displays and has been dealt
// with. io: the connection was lost (Xlib then calls the display's exit
// handler, which notes the loss instead of ending the process); otherwise a
// request was refused.
using ErrorFilter = bool (*)(Display* dpy, bool io);

// Adds filter once (adding it again does nothing) and installs the handlers
// on first use. Filters stay for the life of the process.
void addErrorFilter(ErrorFilter filter);

}  // namespace farlook::platform::x11
