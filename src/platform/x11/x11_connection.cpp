#include "platform/x11/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/x11/x11_errors.h"

namespace farlook::platform::x11 {

namespace {

// The open connections, for the process-wide handlers to find the one an
// error belongs to. Nothing calls Xlib while holding the lock.
struct Open {
  std::mutex Mu;
  std::vector<std::pair<Display*, XConnection*>> List;
};

// Never destroyed: a connection held by a static object closes during the
// process's exit, after function statics made later than it are gone.
Open& openConnections() {
  static Open& open = *new Open;
  return open;
}

void onIOErrorExit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

// Returning from an I/O error hands over to the connection's exit handler,
// which only notes the loss instead of ending the process.
bool XConnection::routeError(Display* dpy, bool io) {
  Open& open = openConnections();
  std::lock_guard lock(open.Mu);
  for (const auto& [d, conn] : open.List) {
    if (d != dpy) continue;
    (io ? conn->lost_ : conn->refused_) = true;
    return true;
  }
  return false;
}

Display* XConnection::connect() {
  addErrorFilter(routeError);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return nullptr;
  lost_ = false;
  refused_ = false;
  {
    Open& open = openConnections();
    std::lock_guard lock(open.Mu);
    open.List.emplace_back(dpy, this);
  }
  XSetIOErrorExitHandler(dpy, onIOErrorExit, &lost_);
  dpy_ = dpy;
  return dpy;
}

Display* XConnection::open(const std::function<bool(Display*)>& setUp) {
  if (dpy_ != nullptr) return dpy_;
  const auto now = std::chrono::steady_clock::now();
  if (attempted_ && now - lastAttempt_ < pause_) return nullptr;
  attempted_ = true;
  lastAttempt_ = now;
  Display* dpy = connect();
  if (dpy != nullptr && setUp && !setUp(dpy)) {
    close();
    return nullptr;
  }
  return dpy;
}

void XConnection::serveWhile(const std::function<bool()>& ready,
                             const std::function<void(std::chrono::milliseconds)>& wait,
                             const std::function<void(Display*)>& serve) {
  while (ready()) {
    Display* dpy = connect();
    if (dpy == nullptr) {
      wait(pause_);
      continue;
    }
    serve(dpy);
    const bool wasLost = lost();
    close();
    if (wasLost) wait(pause_);
  }
}

void XConnection::close() {
  if (dpy_ == nullptr) return;
  // Closing syncs a live connection, which may still bring errors: the
  // connection stays listed until it is gone.
  XCloseDisplay(dpy_);
  {
    Open& open = openConnections();
    std::lock_guard lock(open.Mu);
    open.List.erase(std::remove_if(open.List.begin(), open.List.end(), [&](const auto& e) { return e.second == this; }),
                    open.List.end());
  }
  dpy_ = nullptr;
  lost_ = false;
  refused_ = false;
}

}  // namespace farlook::platform::x11
