#include "platform/x11/x11_panel.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text/text.h"
#include "platform/x11/x11_connection.h"

namespace farlook::platform::x11 {
namespace {

constexpr auto kReconnectPause = std::chrono::milliseconds(500);
constexpr int kPad = 6;
constexpr int kGap = 4;
constexpr int kMargin = 8;

struct Box {
  int X = 0, Y = 0, W = 0, H = 0;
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

// The layout: everything but the text, which may change without a new window.
bool sameShape(const Panel& a, const Panel& b) {
  if (a.Title != b.Title || a.Lines.size() != b.Lines.size() || a.Rows.size() != b.Rows.size() ||
      a.Widest != b.Widest || a.Centered != b.Centered || a.Property != b.Property || a.Entry != b.Entry)
    return false;
  for (size_t r = 0; r < a.Rows.size(); ++r) {
    if (a.Rows[r].size() != b.Rows[r].size()) return false;
    for (size_t i = 0; i < a.Rows[r].size(); ++i)
      if (a.Rows[r][i].Name != b.Rows[r][i].Name) return false;
  }
  return true;
}

// Latin-1 text as XLookupString gives it, in UTF-8, without the control
// characters of the keys that edit instead of typing.
std::string typedText(const char* p, int n) {
  std::string printable;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != 0x7F) printable += static_cast<char>(c);
  }
  return latin1ToUtf8(printable);
}

void dropLastUTF8(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

struct PanelWindow::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Panel> wanted;
  uint64_t serial = 0;
  std::function<void(const std::string&, uint64_t)> handler;
  std::string entry;  // under mu
  int wake[2] = {-1, -1};

  void poke() {
    cv.notify_all();
    const char b = 1;
    if (wake[1] >= 0) (void)!write(wake[1], &b, 1);
  }

  void run() {
    // A panel is shown only while one is wanted; its display's errors and
    // loss are the connection's to handle.
    XConnection conn(kReconnectPause);
    conn.serveWhile(
        [&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return wanted.has_value(); });
          return true;
        },
        [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); },
        [&](Display* dpy) { serve(dpy, conn.lostFlag()); });
  }

  // Shows the window until it is hidden or the display is lost.
  void serve(Display* dpy, const std::atomic<bool>& lost) {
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
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    const auto width = [&](const std::string& s) {
      return font != nullptr ? XTextWidth(font, s.data(), static_cast<int>(s.size())) : 6 * static_cast<int>(s.size());
    };
    const int ascent = font != nullptr ? font->ascent : 11;
    const int lineHeight = ascent + (font != nullptr ? font->descent : 2);
    const int buttonHeight = lineHeight + 8;

    Window win = None;
    Panel shown;
    uint64_t shownSerial = 0;
    struct Child {
      Window Win;
      PanelButton Button;
      int W;
    };
    std::vector<Child> children;
    int w = 0;

    const int entryHeight = lineHeight + 6;
    const auto drawText = [&] {
      XClearWindow(dpy, win);
      for (size_t i = 0; i < shown.Lines.size(); ++i) {
        const std::string& line = shown.Lines[i];
        XDrawString(dpy, win, gc, kPad, kPad + ascent + static_cast<int>(i) * lineHeight, line.data(),
                    static_cast<int>(line.size()));
      }
      if (shown.Entry) {
        const int y = kPad + static_cast<int>(shown.Lines.size()) * lineHeight + kPad;
        XDrawRectangle(dpy, win, gc, kPad, y, static_cast<unsigned>(w - 2 * kPad - 1),
                       static_cast<unsigned>(entryHeight - 1));
        std::string text;
        {
          std::lock_guard lock(mu);
          text = entry;
        }
        // The end of a long path, which is the part that tells files apart.
        std::string visible = text + "_";
        while (visible.size() > 1 && width(visible) > w - 4 * kPad) visible.erase(0, 1);
        XDrawString(dpy, win, gc, 2 * kPad, y + 3 + ascent, visible.data(), static_cast<int>(visible.size()));
      }
    };
    const auto drawButton = [&](const Child& c) {
      XClearWindow(dpy, c.Win);
      XDrawString(dpy, c.Win, gc, kPad, (buttonHeight - lineHeight) / 2 + ascent, c.Button.Text.data(),
                  static_cast<int>(c.Button.Text.size()));
    };
    const auto destroy = [&] {
      if (win != None) XDestroyWindow(dpy, win);
      win = None;
      children.clear();
    };
    const auto create = [&](const Panel& panel) {
      int textW = 0;
      for (const auto& l : panel.Lines) textW = std::max(textW, width(l));
      for (const auto& l : panel.Widest) textW = std::max(textW, width(l));
      int rowsW = 0;
      for (const auto& row : panel.Rows) {
        int rw = 0;
        for (const auto& b : row) rw += width(b.Text) + 2 * kPad + kGap;
        rowsW = std::max(rowsW, rw - kGap);
      }
      w = std::max(textW, rowsW) + 2 * kPad;
      const int linesH = static_cast<int>(panel.Lines.size()) * lineHeight + (panel.Entry ? kPad + entryHeight : 0);
      const int rows = static_cast<int>(panel.Rows.size());
      const int h = kPad + linesH + kPad + rows * buttonHeight + std::max(0, rows - 1) * kGap + kPad;
      const Box monitor = primaryMonitor(dpy);
      const int x = panel.Centered ? monitor.X + (monitor.W - w) / 2 : monitor.X + monitor.W - w - kMargin - 2;
      const int y = panel.Centered ? monitor.Y + (monitor.H - h) / 3 : monitor.Y + monitor.H - h - kMargin - 2;
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = WhitePixel(dpy, screen);
      attrs.border_pixel = BlackPixel(dpy, screen);
      attrs.event_mask = ExposureMask | (panel.Entry ? KeyPressMask | ButtonPressMask : 0);
      if (panel.Entry) {
        std::lock_guard lock(mu);
        entry.clear();
      }
      win = XCreateWindow(dpy, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 1, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                          &attrs);
      XStoreName(dpy, win, panel.Title.c_str());
      attrs.event_mask = ExposureMask | ButtonPressMask;
      int by = kPad + linesH + kPad;
      for (const auto& row : panel.Rows) {
        int bx = kPad;
        for (const auto& b : row) {
          const int bw = width(b.Text) + 2 * kPad - 2;
          const Window c = XCreateWindow(dpy, win, bx, by, static_cast<unsigned>(bw),
                                         static_cast<unsigned>(buttonHeight - 2), 1, CopyFromParent, InputOutput,
                                         CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
          XStoreName(dpy, c, b.Name.c_str());
          children.push_back({c, b, bw});
          bx += bw + 2 + kGap;
        }
        by += buttonHeight + kGap;
      }
      XMapSubwindows(dpy, win);
      XMapRaised(dpy, win);
    };

    while (!lost) {
      std::optional<Panel> want;
      uint64_t wantSerial = 0;
      {
        std::lock_guard lock(mu);
        want = wanted;
        wantSerial = serial;
      }
      if (!want) break;
      if (win == None || !sameShape(*want, shown)) {
        destroy();
        shown = *want;
        create(shown);
        drawText();
      } else if (!(*want == shown)) {
        shown = *want;
        drawText();
        for (size_t i = 0, r = 0; r < shown.Rows.size(); ++r)
          for (const auto& b : shown.Rows[r]) {
            if (!(children[i].Button == b)) {
              children[i].Button = b;
              drawButton(children[i]);
            }
            ++i;
          }
      }
      shownSerial = wantSerial;
      if (!shown.Property.empty()) {
        const Atom atom = XInternAtom(dpy, shown.Property.c_str(), False);
        const long value = shown.PropertyValue;
        XChangeProperty(dpy, win, atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
      }
      XFlush(dpy);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (XPending(dpy) == 0 && poll(fds, wake[0] >= 0 ? 2 : 1, 1000) == 0) {
        // Windows mapped since would cover it: it goes back on top.
        XRaiseWindow(dpy, win);
      }
      if (lost) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::string> pressed;
      while (!lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0) {
          if (ev.xexpose.window == win) drawText();
          // An override-redirect window gets the keyboard only by asking.
          if (ev.xexpose.window == win && shown.Entry) XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
          for (const auto& c : children)
            if (c.Win == ev.xexpose.window) drawButton(c);
        } else if (ev.type == KeyPress && shown.Entry) {
          char buf[32];
          KeySym sym = NoSymbol;
          const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          if (sym == XK_Return || sym == XK_KP_Enter) {
            if (!shown.EnterButton.empty()) pressed.push_back(shown.EnterButton);
          } else if (sym == XK_Escape) {
            if (!shown.EscapeButton.empty()) pressed.push_back(shown.EscapeButton);
          } else {
            {
              std::lock_guard lock(mu);
              if (sym == XK_BackSpace)
                dropLastUTF8(entry);
              else if ((ev.xkey.state & ControlMask) == 0)
                entry += typedText(buf, n);
            }
            drawText();
          }
        } else if (ev.type == ButtonPress && ev.xbutton.window == win && shown.Entry) {
          XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        } else if (ev.type == ButtonPress && ev.xbutton.button == Button1) {
          for (const auto& c : children)
            if (c.Win == ev.xbutton.window) pressed.push_back(c.Button.Name);
        }
      }
      if (!pressed.empty()) {
        std::function<void(const std::string&, uint64_t)> call;
        {
          std::lock_guard lock(mu);
          call = handler;
        }
        for (const auto& name : pressed)
          if (call) call(name, shownSerial);
      }
    }
    if (!lost) {
      destroy();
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
  }
};

PanelWindow::PanelWindow() : state_(std::make_shared<State>()) {
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
  // Serves the process to its end; the state outlives this object with it.
  std::thread([s = state_] { s->run(); }).detach();
}

PanelWindow::~PanelWindow() { hide(); }

void PanelWindow::show(Panel panel, uint64_t serial) {
  {
    std::lock_guard lock(state_->mu);
    state_->wanted = std::move(panel);
    state_->serial = serial;
  }
  state_->poke();
}

void PanelWindow::hide() {
  {
    std::lock_guard lock(state_->mu);
    state_->wanted.reset();
  }
  state_->poke();
}

std::string PanelWindow::entry() const {
  std::lock_guard lock(state_->mu);
  return state_->entry;
}

void PanelWindow::onPress(std::function<void(const std::string&, uint64_t)> handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

}  // namespace farlook::platform::x11
