// The notice on X: an override-redirect window in the bottom-right corner of
// the primary monitor, drawn with plain Xlib (a line of text and a button
// drawn as a rectangle), on a thread with a display connection of its own
// that is open only while the notice is shown. The count is also kept in the
// window's FARLOOK_NOTICE_COUNT property, for other clients to read. X offers
// no way to keep a window out of another client's image of the screen, so
// the window is kept small.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notice.h"

namespace farlook::platform {
namespace {

constexpr auto kReconnectPause = std::chrono::milliseconds(500);
constexpr char kButtonLabel[] = "End all sessions";
constexpr int kPad = 6;
constexpr int kMargin = 8;

// Errors and a lost connection of this display are ours to handle; all others
// go to the handlers installed before (the clipboard chains the same way).
std::atomic<Display*> noticeDisplay{nullptr};
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
std::once_flag handlerInstalled;

int onError(Display* dpy, XErrorEvent* ev) {
  if (dpy == noticeDisplay.load()) return 0;
  return previousHandler != nullptr ? previousHandler(dpy, ev) : 0;
}

int onIOError(Display* dpy) {
  if (dpy == noticeDisplay.load()) return 0;
  return previousIOHandler != nullptr ? previousIOHandler(dpy) : 0;
}

struct Box {
  int X = 0, Y = 0, W = 0, H = 0;
  bool contains(int x, int y) const { return x >= X && x < X + W && y >= Y && y < Y + H; }
};

// The primary monitor on the root window; the whole screen without RandR.
Box primaryMonitor(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  Box out{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return out;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
  for (int i = 0; monitors != nullptr && i < n; ++i) {
    if (monitors[i].primary || n == 1) {
      out = Box{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      break;
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return out;
}

class X11Notice final : public Notice {
 public:
  X11Notice() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // serves the process to its end
  }

  void show(size_t count) override { want(count); }
  void hide() override { want(0); }

  void onStop(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  void want(size_t count) {
    {
      std::lock_guard lock(mu_);
      wanted_ = count;
    }
    cv_.notify_all();
    const char b = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
  }

  size_t wanted() {
    std::lock_guard lock(mu_);
    return wanted_;
  }

  void run() {
    std::call_once(handlerInstalled, [] {
      previousHandler = XSetErrorHandler(onError);
      previousIOHandler = XSetIOErrorHandler(onIOError);
    });
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return wanted_ > 0; });
      }
      Display* dpy = XOpenDisplay(nullptr);
      if (dpy == nullptr) {
        std::this_thread::sleep_for(kReconnectPause);
        continue;
      }
      noticeDisplay = dpy;
      const bool lost = serve(dpy);
      noticeDisplay = nullptr;
      XCloseDisplay(dpy);
      if (lost) std::this_thread::sleep_for(kReconnectPause);
    }
  }

  // Shows the window until the notice is hidden (returns false) or the
  // display is lost (returns true).
  bool serve(Display* dpy) {
    bool lost = false;
    XSetIOErrorExitHandler(dpy, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, &lost);
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const GC gc = XCreateGC(dpy, root, 0, nullptr);
    XFontStruct* font = XLoadQueryFont(dpy, "fixed");
    const bool loaded = font != nullptr;
    if (loaded) {
      XSetFont(dpy, gc, font->fid);
    } else {
      font = XQueryFont(dpy, XGContextFromGC(gc));
    }
    const auto width = [&](const std::string& s) {
      return font != nullptr ? XTextWidth(font, s.data(), static_cast<int>(s.size())) : 6 * static_cast<int>(s.size());
    };
    const int ascent = font != nullptr ? font->ascent : 11;
    const int lineHeight = ascent + (font != nullptr ? font->descent : 2);

    // Wide enough for any count up to three digits: the size never changes.
    const std::string label = kButtonLabel;
    const Box button{kPad, kPad + lineHeight + kPad, width(label) + 2 * kPad, lineHeight + 8};
    const int w = std::max(width(noticeText(888)), button.W) + 2 * kPad;
    const int h = button.Y + button.H + kPad;
    const Box monitor = primaryMonitor(dpy);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(dpy, screen);
    attrs.border_pixel = BlackPixel(dpy, screen);
    attrs.event_mask = ExposureMask | ButtonPressMask;
    const Window win = XCreateWindow(dpy, root, monitor.X + monitor.W - w - kMargin - 2,
                                     monitor.Y + monitor.H - h - kMargin - 2, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 1, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    XStoreName(dpy, win, kNoticeTitle);
    const Atom countAtom = XInternAtom(dpy, "FARLOOK_NOTICE_COUNT", False);
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    XMapRaised(dpy, win);

    size_t shown = 0;
    std::string text;
    const auto draw = [&] {
      XClearWindow(dpy, win);
      XDrawString(dpy, win, gc, kPad, kPad + ascent, text.data(), static_cast<int>(text.size()));
      XDrawRectangle(dpy, win, gc, button.X, button.Y, static_cast<unsigned>(button.W - 1),
                     static_cast<unsigned>(button.H - 1));
      XDrawString(dpy, win, gc, button.X + kPad, button.Y + (button.H - lineHeight) / 2 + ascent, label.data(),
                  static_cast<int>(label.size()));
    };

    while (!lost) {
      const size_t count = wanted();
      if (count == 0) break;
      if (count != shown) {
        shown = count;
        text = noticeText(count);
        const long value = static_cast<long>(count);
        XChangeProperty(dpy, win, countAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        draw();
      }
      XFlush(dpy);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (XPending(dpy) == 0 && poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) == 0) {
        // Windows mapped since would cover it: it goes back on top.
        XRaiseWindow(dpy, win);
      }
      if (lost) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      bool pressed = false;
      while (!lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0) {
          draw();
        } else if (ev.type == ButtonPress && ev.xbutton.window == win && ev.xbutton.button == Button1 &&
                   button.contains(ev.xbutton.x, ev.xbutton.y)) {
          pressed = true;
        }
      }
      if (pressed) {
        std::function<void()> handler;
        {
          std::lock_guard lock(mu_);
          handler = handler_;
        }
        if (handler) handler();
      }
    }
    if (!lost) {
      XDestroyWindow(dpy, win);
      if (font != nullptr) {
        if (loaded) {
          XFreeFont(dpy, font);
        } else {
          XFreeFontInfo(nullptr, font, 1);
        }
      }
      XFreeGC(dpy, gc);
      XSync(dpy, False);
    }
    return lost;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t wanted_ = 0;
  std::function<void()> handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Notice> systemNotice() {
  // Never destroyed: its thread serves the process to its end and must not
  // find the object gone while the process exits.
  static const auto* notice = new std::shared_ptr<Notice>(std::make_shared<X11Notice>());
  return *notice;
}

}  // namespace farlook::platform
