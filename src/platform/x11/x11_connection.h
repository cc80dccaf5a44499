#pragma once
// One display connection of this layer, with its errors routed to it and its
// reconnects. Xlib's default handlers end the process on a lost connection
// and print every refused request; the connections made here take their own
// errors (x11_errors.h): a refused request is noted (refused()), a lost
// connection too (lost()), and the process goes on. A missing or lost display
// is opened again, no sooner than a pause after the last attempt.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace farlook::platform::x11 {

class XConnection {
 public:
  explicit XConnection(std::chrono::milliseconds pause) : pause_(pause) {}
  ~XConnection() { close(); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // For a caller that asks whenever it needs the display: the open display
  // (even a lost one, which only close() is left for), or a new one of
  // $DISPLAY unless the pause since the last attempt has not passed. setUp,
  // when given, checks and prepares a new connection; false (an extension
  // missing, say) closes it again. nullptr when no display is open.
  Display* open(const std::function<bool(Display*)>& setUp = {});

  // For a thread that serves one connection at a time: while ready() holds
  // (it may wait for work), opens the display, calling wait(pause) after each
  // failed attempt; hands it to serve and closes it when serve returns (serve
  // returns when lost() or when it is done), and after a lost connection
  // calls wait(pause) again.
  void serveWhile(const std::function<bool()>& ready, const std::function<void(std::chrono::milliseconds)>& wait,
                  const std::function<void(Display*)>& serve);

  // Closes the display, a lost one too. A pending reopen keeps its pause.
  void close();

  Display* display() const { return dpy_; }
  // The connection broke or the server went away: nothing more can be done
  // on it but close().
  bool lost() const { return lost_.load(); }
  const std::atomic<bool>& lostFlag() const { return lost_; }
  // A request was refused since the last clearRefused().
  bool refused() const { return refused_.load(); }
  void clearRefused() { refused_ = false; }

 private:
  Display* connect();
  static bool routeError(Display* dpy, bool io);

  const std::chrono::milliseconds pause_;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  std::atomic<bool> refused_{false};
  bool attempted_ = false;
  std::chrono::steady_clock::time_point lastAttempt_{};
};

}  // namespace farlook::platform::x11
