#include "platform/x11/x11_errors.h"

#include <array>
#include <atomic>
#include <mutex>

namespace farlook::platform::x11 {

namespace {

std::array<std::atomic<ErrorFilter>, 8> filters{};
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
std::once_flag handlersInstalled;

bool filtered(Display* dpy, bool io) {
  for (const auto& f : filters) {
    ErrorFilter filter = f.load();
    if (filter != nullptr && filter(dpy, io)) return true;
  }
  return false;
}

int onError(Display* dpy, XErrorEvent* ev) {
  if (filtered(dpy, false)) return 0;
  return previousHandler != nullptr ? previousHandler(dpy, ev) : 0;
}

// Returning hands over to the connection's exit handler.
int onIOError(Display* dpy) {
  if (filtered(dpy, true)) return 0;
  return previousIOHandler != nullptr ? previousIOHandler(dpy) : 0;
}

}  // namespace

void addErrorFilter(ErrorFilter filter) {
  static std::mutex mu;
  {
    std::lock_guard lock(mu);
    bool present = false;
    for (auto& f : filters) present = present || f.load() == filter;
    for (auto& f : filters) {
      if (present) break;
      if (f.load() == nullptr) {
        f.store(filter);
        present = true;
      }
    }
  }
  std::call_once(handlersInstalled, [] {
    previousHandler = XSetErrorHandler(onError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace farlook::platform::x11
