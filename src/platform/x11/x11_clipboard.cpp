// The X clipboard: a thread with a display connection of its own owns
// CLIPBOARD and PRIMARY for text from a controller and answers the requests of
// other clients, and watches who owns CLIPBOARD (XFixes) to read the text of
// every new owner. A display that goes away is opened again after a pause.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text/text.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_connection.h"

namespace farlook::platform {
namespace {

constexpr auto kReconnectPause = std::chrono::milliseconds(500);

// STRING is Latin-1: what it cannot hold becomes '?'.
std::string utf8ToLatin1(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > in.size()) len = in.size() - i;
    if (len == 2 && c <= 0xC3) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
    } else {
      out += len == 1 && c < 0x80 ? static_cast<char>(c) : '?';
    }
    i += len;
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }

  // The thread is ours: it is stopped and joined before anything it uses
  // goes (the process's static destructors end up here).
  ~X11Clipboard() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  void setText(std::string text) override {
    if (text.size() > kClipboardLimit) return;
    const uint64_t ticket = handoff_.put(std::move(text));
    wake();
    // In place once the server has us as the owner.
    handoff_.waitPlaced(ticket, std::chrono::milliseconds(500));
  }

  void onChange(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  struct Atoms {
    Atom Clipboard, Primary, Targets, Utf8, String, Incr, Property;
  };

  void wake() {
    const char b = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
  }

  // A pause that stop() cuts short.
  void pause(std::chrono::milliseconds length) {
    if (wake_[0] < 0) {
      std::this_thread::sleep_for(length);
      return;
    }
    pollfd fd{wake_[0], POLLIN, 0};
    poll(&fd, 1, static_cast<int>(length.count()));
    // A text handed over meanwhile waits in the handoff for the display.
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  void run() {
    // Errors of the connection (a requestor window gone before its answer,
    // say) are ignored; a display that goes away does not end the process.
    conn_.serveWhile([this] { return !stop_; },
                     [this](std::chrono::milliseconds length) {
                       if (!stop_) pause(length);
                     },
                     [this](Display* dpy) { serve(dpy); });
    // Whoever still waits for a text to be placed waits no longer.
    uint64_t ticket = 0;
    handoff_.take(ticket);
    handoff_.placed(ticket);
  }

  void serve(Display* dpy) {
    const std::atomic<bool>& lost = conn_.lostFlag();
    const Window root = DefaultRootWindow(dpy);
    const Window win = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
    const Atoms a{XInternAtom(dpy, "CLIPBOARD", False),        XA_PRIMARY, XInternAtom(dpy, "TARGETS", False),
                  XInternAtom(dpy, "UTF8_STRING", False),      XA_STRING,  XInternAtom(dpy, "INCR", False),
                  XInternAtom(dpy, "FARLOOK_CLIPBOARD", False)};
    int fixesEvent = 0, fixesError = 0;
    if (XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
      int major = 0, minor = 0;
      XFixesQueryVersion(dpy, &major, &minor);
      XFixesSelectSelectionInput(dpy, root, a.Clipboard, XFixesSetSelectionOwnerNotifyMask);
    }
    XFlush(dpy);
    std::string owned;  // the text this object put on the selections
    bool haveOwned = false;

    while (!lost && !stop_) {
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (XPending(dpy) == 0) poll(fds, wake_[0] >= 0 ? 2 : 1, 1000);
      if (lost) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      uint64_t ticket = 0;
      if (std::optional<std::string> next = handoff_.take(ticket)) {
        owned = std::move(*next);
        haveOwned = true;
        XSetSelectionOwner(dpy, a.Clipboard, win, CurrentTime);
        XSetSelectionOwner(dpy, a.Primary, win, CurrentTime);
        XSync(dpy, False);
        handoff_.placed(ticket);
      }
      while (!lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest) {
          answer(dpy, a, ev.xselectionrequest, haveOwned ? &owned : nullptr);
        } else if (ev.type == SelectionNotify) {
          if (ev.xselection.property != None) take(dpy, win, a);
        } else if (fixesEvent != 0 && ev.type == fixesEvent + XFixesSelectionNotify) {
          const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
          // Our own ownership is not news; anyone else's text is read.
          if (n.owner != None && n.owner != win)
            XConvertSelection(dpy, a.Clipboard, a.Utf8, a.Property, win, n.selection_timestamp);
        }
      }
      XFlush(dpy);
    }
  }

  // Serves a request for one of our selections; anything but text is refused.
  static void answer(Display* dpy, const Atoms& a, const XSelectionRequestEvent& req, const std::string* text) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom property = req.property != None ? req.property : req.target;  // obsolete clients
    if (text != nullptr && (req.selection == a.Clipboard || req.selection == a.Primary)) {
      if (req.target == a.Targets) {
        const Atom targets[] = {a.Targets, a.Utf8, a.String};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 3);
        reply.property = property;
      } else if (req.target == a.Utf8 || req.target == a.String) {
        const std::string data = req.target == a.Utf8 ? *text : utf8ToLatin1(*text);
        XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Reads the text another owner converted into our property and reports it.
  void take(Display* dpy, Window win, const Atoms& a) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Length in 32-bit units: a little over the limit, to tell text that is too long.
    const long units = static_cast<long>(kClipboardLimit / 4 + 1);
    if (XGetWindowProperty(dpy, win, a.Property, 0, units, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return;
    std::optional<std::string> text;
    // INCR (text sent in pieces) is only used for text far beyond the limit's
    // reach of one request, and text over the limit is not offered anyway.
    if (data != nullptr && format == 8 && after == 0 && count <= kClipboardLimit &&
        (type == a.Utf8 || type == a.String)) {
      std::string s(reinterpret_cast<const char*>(data), count);
      text = type == a.String ? latin1ToUtf8(s) : std::move(s);
    }
    if (data != nullptr) XFree(data);
    if (!text || text->size() > kClipboardLimit) return;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler(*text);
  }

  TextHandoff handoff_;
  std::mutex mu_;
  std::function<void(const std::string&)> handler_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  x11::XConnection conn_{kReconnectPause};  // the thread's
  std::thread thread_;
};

}  // namespace

namespace x11 {

std::shared_ptr<Clipboard> newClipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace x11

std::shared_ptr<Clipboard> systemClipboard() {
  static const std::shared_ptr<Clipboard> clipboard = x11::newClipboard();
  return clipboard;
}

}  // namespace farlook::platform
