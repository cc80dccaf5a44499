// XTEST input on a real X server (run under scripts/with-xvfb): a window of
// the test's own logs what it receives, looking every key up when it handles
// the event, as ordinary programs do.
#include "platform/x11/x11_input.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/input/input.h"
#include "host/input/input_queue.h"
#include "host/input/keymap.h"

// Last: Xlib's macros (None, Status, True) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "support/private_xvfb.h"
#include "support/x11_monitor.h"

// Events are written with designated initialisers that name only the fields
// a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace farlook::platform::x11 {
namespace {

using testsupport::deleteMonitor;
using testsupport::DisplayVariable;
using testsupport::PrivateXvfb;
using testsupport::setPrimaryMonitor;

using namespace std::chrono_literals;

struct Logged {
  int Type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned Button = 0;
  int RootX = 0, RootY = 0;
  KeySym Sym = NoSymbol;
  std::string Text;  // what the key types, for a KeyPress
  unsigned State = 0;
};

// A plain top-level window that takes the keyboard focus and records the
// key and button events it gets. Like any program it reads its events as
// they come, on a thread of its own, and looks each key up right then.
class TestWindow {
 public:
  static constexpr int kX = 200, kY = 100, kW = 640, kH = 480;

  TestWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attrs.background_pixel = WhitePixel(dpy_, screen);
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // The built-in input method: keysyms to UTF-8 without a server.
    XSetLocaleModifiers("@im=none");
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    if (im_)
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_, XNFocusWindow,
                      win_, nullptr);
    XSync(dpy_, False);
    warmUpKeymap();
    reader_ = std::thread([this] { readLoop(); });
    drain();
  }

  ~TestWindow() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (dpy_) {
      XDestroyWindow(dpy_, win_);
      XCloseDisplay(dpy_);
    }
  }

  bool ready() const { return dpy_ && ic_; }

  ScreenSize screenSize() {
    std::lock_guard lock(mu_);
    return {DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
  }

  // The pointer position on the root window.
  std::pair<int, int> pointer() {
    std::lock_guard lock(mu_);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // The core keyboard mapping as the server holds it now.
  std::vector<KeySym> keyboardMapping() {
    std::lock_guard lock(mu_);
    int minKc = 0, maxKc = 0, per = 0;
    XDisplayKeycodes(dpy_, &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    std::vector<KeySym> v(map, map + (maxKc - minKc + 1) * per);
    XFree(map);
    return v;
  }

  // Waits until done(log) holds or the time runs out, and hands over the log.
  std::vector<Logged> collect(const std::function<bool(const std::vector<Logged>&)>& done,
                              std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mu_);
    logged_.wait_for(lock, limit, [&] { return done(log_); });
    std::vector<Logged> out;
    out.swap(log_);
    return out;
  }

  // Whatever arrives within a quiet period: for checking that nothing more came.
  std::vector<Logged> settle(std::chrono::milliseconds quiet = 300ms) {
    std::this_thread::sleep_for(quiet);
    std::lock_guard lock(mu_);
    std::vector<Logged> out;
    out.swap(log_);
    return out;
  }

  void drain() { settle(100ms); }

 private:
  // Xlib loads its keyboard map, and starts following changes to it, at
  // the first key lookup; a change made in between goes unnoticed. Any
  // program that has handled one key before is past that point.
  void warmUpKeymap() {
    if (!ic_) return;
    XKeyEvent ev{};
    ev.type = KeyPress;
    ev.display = dpy_;
    ev.window = win_;
    ev.keycode = XKeysymToKeycode(dpy_, XK_a);
    char buf[16];
    KeySym sym = NoSymbol;
    Status status = 0;
    Xutf8LookupString(ic_, &ev, buf, sizeof buf, &sym, &status);
    XSync(dpy_, False);
  }

  void readLoop() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        bool any = false;
        while (XPending(dpy_) > 0) {
          handle();
          any = true;
        }
        if (any) logged_.notify_all();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void handle() {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
      return;
    }
    if (XFilterEvent(&e, None)) return;
    Logged l;
    l.Type = e.type;
    switch (e.type) {
      case KeyPress: {
        char buf[64];
        KeySym sym = NoSymbol;
        Status status = 0;
        const int n = Xutf8LookupString(ic_, &e.xkey, buf, sizeof buf, &sym, &status);
        l.Sym = sym;
        if (status == XLookupChars || status == XLookupBoth) l.Text.assign(buf, static_cast<std::size_t>(n));
        l.State = e.xkey.state;
        break;
      }
      case KeyRelease:
        l.Sym = XLookupKeysym(&e.xkey, 0);
        l.State = e.xkey.state;
        break;
      case ButtonPress:
      case ButtonRelease:
        l.Button = e.xbutton.button;
        l.RootX = e.xbutton.x_root;
        l.RootY = e.xbutton.y_root;
        break;
      default:
        return;
    }
    log_.push_back(l);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::mutex mu_;  // the display is shared by the reader and the test
  std::condition_variable logged_;
  std::vector<Logged> log_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The seam with this display's size and XTEST input, for injectInput.
class XTestDesktop final : public Desktop {
 public:
  explicit XTestDesktop(ScreenSize size) : size_(size) {}
  ScreenSize screenSize() override { return size_; }
  std::optional<RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { input.setCursorPos(x, y); }
  void mouseEvent(uint32_t flags, int32_t data) override { input.mouseEvent(flags, data); }
  void keybdEvent(uint8_t vk, uint32_t flags) override { input.keybdEvent(vk, flags); }
  void sendInput(std::span<const keybdInput> records) override { input.sendInput(records); }
  bool scrollsByNotch() const override { return true; }  // as the X11 desktop

  X11Input input;

 private:
  ScreenSize size_;
};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string typedText(const std::vector<Logged>& log) {
  std::string s;
  for (const Logged& l : log) {
    if (l.Type == KeyPress) s += l.Text;
  }
  return s;
}

int count(const std::vector<Logged>& log, int type) {
  int n = 0;
  for (const Logged& l : log) n += l.Type == type;
  return n;
}

auto pressesAtLeast(int n) {
  return [n](const std::vector<Logged>& log) { return count(log, KeyPress) >= n && count(log, KeyRelease) >= n; };
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    ASSERT_TRUE(XSupportsLocale()) << "Xlib does not support the C.UTF-8 locale";
    window = std::make_unique<TestWindow>();
    ASSERT_TRUE(window->ready()) << "no display or no input context (DISPLAY=" << envOr("DISPLAY", "") << ")";
    desktop = std::make_unique<XTestDesktop>(window->screenSize());
  }

  void inject(const InputEvent& e) { host::injectInput(e, *desktop); }

  // Puts the pointer inside the test window, and clears what that caused.
  void pointIntoWindow() {
    inject({.Kind = "move", .X = 0.25, .Y = 0.25});
    window->drain();
  }

  std::unique_ptr<TestWindow> window;
  std::unique_ptr<XTestDesktop> desktop;
};

TEST_F(X11InputTest, MoveSetsThePointerPosition) {
  const ScreenSize size = window->screenSize();
  inject({.Kind = "move", .X = 0.5, .Y = 0.5});
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width / 2), int(size.Height / 2)));
  inject({.Kind = "move", .X = 0.1, .Y = 0.9});
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width * 0.1), int(size.Height * 0.9)));
  // One past the corner: the server keeps the pointer on the screen.
  inject({.Kind = "move", .X = 1, .Y = 1});
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width - 1), int(size.Height - 1)));
  inject({.Kind = "move", .X = 0, .Y = 0});
  EXPECT_EQ(window->pointer(), std::make_pair(0, 0));
  // Far outside the screen, beyond what a 16-bit coordinate holds: the
  // pointer stops at the edge instead of wrapping around.
  desktop->setCursorPos(100000, 100000);
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width - 1), int(size.Height - 1)));
  desktop->setCursorPos(-100000, 5);
  EXPECT_EQ(window->pointer(), std::make_pair(0, 5));
  desktop->setCursorPos(40000, -40000);
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width - 1), 0));
}

TEST_F(X11InputTest, SystemDesktopCarriesEventsToThisDisplay) {
  // The host's own desktop object: its screen size and its input together.
  const auto system = systemDesktop();
  const ScreenSize size = system->screenSize();
  EXPECT_EQ(size.Width, window->screenSize().Width);
  EXPECT_EQ(size.Height, window->screenSize().Height);
  host::injectInput({.Kind = "move", .X = 0.75, .Y = 0.125}, *system);
  EXPECT_EQ(window->pointer(), std::make_pair(int(size.Width * 0.75), int(size.Height * 0.125)));
  host::injectInput({.Kind = "move", .X = 0.25, .Y = 0.25}, *system);
  window->drain();
  host::injectInput({.Kind = "text", .Text = "ok€"}, *system);
  EXPECT_EQ(typedText(window->collect(pressesAtLeast(3))), "ok€");
}

TEST_F(X11InputTest, PositionsAreOnThePrimaryMonitor) {
  // A primary monitor away from the root's corner: positions are fractions
  // of that monitor, as the captured picture shows it.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XRRMonitorInfo* monitor = setPrimaryMonitor(d, "FARLOOK-INPUT-TEST", 300, 100, 640, 480, 169, 127);
  ASSERT_NE(monitor, nullptr);

  const auto system = systemDesktop();
  const ScreenSize size = system->screenSize();
  host::injectInput({.Kind = "move", .X = 0.5, .Y = 0.5}, *system);
  const auto centre = window->pointer();
  host::injectInput({.Kind = "down", .X = 0, .Y = 0}, *system);
  const auto corner = window->pointer();
  host::injectInput({.Kind = "up", .X = 0, .Y = 0}, *system);

  deleteMonitor(d, monitor);
  XCloseDisplay(d);

  EXPECT_EQ(size.Width, 640);
  EXPECT_EQ(size.Height, 480);
  EXPECT_EQ(centre, std::make_pair(300 + 320, 100 + 240));
  EXPECT_EQ(corner, std::make_pair(300, 100));
  const auto log = window->collect([](const auto& l) { return l.size() >= 2; });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].RootX, 300);
  EXPECT_EQ(log[0].RootY, 100);
}

TEST_F(X11InputTest, AControlRoadSteersTheMonitorItChose) {
  // Two RandR monitors side by side over the test window: the host lists
  // both, placed against the primary, and a road that chose the other one
  // clicks on it.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XRRMonitorInfo* primary = setPrimaryMonitor(d, "FARLOOK-MAIN", 0, 0, 400, 300);
  ASSERT_NE(primary, nullptr);
  XRRMonitorInfo* side = XRRAllocateMonitor(d, 0);
  ASSERT_NE(side, nullptr);
  side->name = XInternAtom(d, "FARLOOK-SIDE", False);
  side->primary = False;
  side->x = 400;
  side->y = 100;
  side->width = 400;
  side->height = 300;
  XRRSetMonitor(d, DefaultRootWindow(d), side);
  XSync(d, False);

  const auto system = systemDesktop();
  const std::vector<Monitor> list = system->monitors();
  int64_t sideIndex = -1;
  std::vector<std::pair<int, int>> at;
  for (const Monitor& m : list) {
    if (m.Name == "FARLOOK-SIDE") {
      sideIndex = m.Index;
      EXPECT_FALSE(m.Primary);
      EXPECT_EQ(m.Bounds, (Rectangle{{400, 100}, {800, 400}}));
    }
    if (m.Name == "FARLOOK-MAIN") {
      EXPECT_TRUE(m.Primary);
      EXPECT_EQ(m.Bounds, (Rectangle{{0, 0}, {400, 300}}));
    }
  }
  if (sideIndex >= 0) {
    host::InputQueue road(*system, "control test");
    host::SessionState session("s");
    const auto send = [&](const std::string& text) {
      host::onControlMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false, road,
                             &session);
    };
    for (const char* choice : {"{}", "{\"monitor\":SIDE}"}) {
      std::string options = choice;
      if (const auto p = options.find("SIDE"); p != std::string::npos) options.replace(p, 4, std::to_string(sideIndex));
      send(R"({"type":"frame_options","options":)" + options + "}");
      send(R"({"type":"input","event":{"kind":"down","x":0.5,"y":0.5,"button":0}})");
      send(R"({"type":"input","event":{"kind":"up","x":0.5,"y":0.5,"button":0}})");
      ASSERT_TRUE(road.waitIdle(std::chrono::seconds(5)));
      at.push_back(window->pointer());
    }
    road.close();
  }
  XRRDeleteMonitor(d, DefaultRootWindow(d), side->name);
  XFree(side);
  deleteMonitor(d, primary);
  XCloseDisplay(d);

  ASSERT_GE(sideIndex, 0) << "the side monitor is not listed";
  // The primary's centre, then the side monitor's.
  EXPECT_EQ(at, (std::vector<std::pair<int, int>>{{200, 150}, {600, 250}}));
  const auto log = window->collect([](const auto& l) { return l.size() >= 4; });
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].RootX, 600);
  EXPECT_EQ(log[2].RootY, 250);
}

TEST_F(X11InputTest, ButtonsArriveWhereTheEventPoints) {
  const ScreenSize size = window->screenSize();
  const double fx = 0.25, fy = 0.25;
  const int x = int(size.Width * fx), y = int(size.Height * fy);
  ASSERT_TRUE(x > TestWindow::kX && y > TestWindow::kY);
  inject({.Kind = "down", .X = fx, .Y = fy, .Button = 0});
  inject({.Kind = "up", .X = fx, .Y = fy, .Button = 0});
  inject({.Kind = "down", .X = fx, .Y = fy, .Button = 2});
  inject({.Kind = "up", .X = fx, .Y = fy, .Button = 2});
  inject({.Kind = "down", .X = fx, .Y = fy, .Button = 1});
  inject({.Kind = "up", .X = fx, .Y = fy, .Button = 1});
  const auto log = window->collect([](const auto& l) { return l.size() >= 6; });
  ASSERT_EQ(log.size(), 6u);
  const int types[] = {ButtonPress, ButtonRelease};
  const unsigned buttons[] = {1, 1, 3, 3, 2, 2};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].Type, types[i % 2]) << i;
    EXPECT_EQ(log[i].Button, buttons[i]) << i;
    EXPECT_EQ(log[i].RootX, x) << i;
    EXPECT_EQ(log[i].RootY, y) << i;
  }
  EXPECT_TRUE(window->settle().empty());
}

TEST_F(X11InputTest, WheelTurnsAreButtonsFourAndFive) {
  pointIntoWindow();
  inject({.Kind = "wheel", .DY = 120});   // scroll down: one click of button 5
  inject({.Kind = "wheel", .DY = -240});  // scroll up: two clicks of button 4
  auto log = window->collect([](const auto& l) { return l.size() >= 6; });
  ASSERT_EQ(log.size(), 6u);
  const unsigned buttons[] = {5, 5, 4, 4, 4, 4};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].Type, i % 2 == 0 ? ButtonPress : ButtonRelease) << i;
    EXPECT_EQ(log[i].Button, buttons[i]) << i;
  }
  // Smaller amounts add up: two half notches make one click, the third waits.
  inject({.Kind = "wheel", .DY = -60});
  EXPECT_TRUE(window->settle(200ms).empty());
  inject({.Kind = "wheel", .DY = -60});
  inject({.Kind = "wheel", .DY = -60});
  log = window->collect([](const auto& l) { return l.size() >= 2; });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Button, 4u);
  inject({.Kind = "wheel", .DY = 60});  // back to a whole number of notches: nothing
  EXPECT_TRUE(window->settle(200ms).empty());
}

// A road that ends lets go of what its controller held: the program sees
// the releases, newest first, and no key goes on repeating.
TEST_F(X11InputTest, ARoadThatEndsReleasesItsKeysAndButtons) {
  pointIntoWindow();
  {
    host::InputQueue road(*desktop, "control s");
    for (const InputEvent& e :
         {InputEvent{.Kind = "keydown", .Key = "Shift"}, InputEvent{.Kind = "keydown", .Key = "a"},
          InputEvent{.Kind = "down", .X = 0.25, .Y = 0.25}})
      ASSERT_TRUE(road.push(e));
    ASSERT_TRUE(road.waitIdle(5s));
    const auto pressed = window->collect([](const auto& l) { return l.size() >= 3; });
    ASSERT_EQ(pressed.size(), 3u);
    road.close();  // the controller is gone
  }
  const auto log = window->collect([](const auto& l) { return l.size() >= 3; });
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Type, ButtonRelease);
  EXPECT_EQ(log[0].Button, 1u);
  EXPECT_EQ(log[1].Type, KeyRelease);
  EXPECT_EQ(log[1].Sym, static_cast<KeySym>(XK_a));
  EXPECT_EQ(log[2].Type, KeyRelease);
  EXPECT_EQ(log[2].Sym, static_cast<KeySym>(XK_Shift_L));
  EXPECT_TRUE(window->settle(200ms).empty()) << "nothing more: no key left down to repeat";
}

// The wheel table of a fresh road after one that left half a notch: every
// notch arrives.
TEST_F(X11InputTest, EachRoadHasItsOwnWheelRemainder) {
  pointIntoWindow();
  {
    host::InputQueue earlier(*desktop, "control a");
    ASSERT_TRUE(earlier.push({.Kind = "wheel", .DY = 60}));
    ASSERT_TRUE(earlier.waitIdle(5s));
  }
  host::InputQueue road(*desktop, "control b");
  for (int64_t dy : {120, -120, 120, -120}) ASSERT_TRUE(road.push({.Kind = "wheel", .DY = dy}));
  ASSERT_TRUE(road.waitIdle(5s));
  const auto log = window->collect([](const auto& l) { return l.size() >= 8; });
  ASSERT_EQ(log.size(), 8u);
  const unsigned buttons[] = {5, 4, 5, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[2 * i].Type, ButtonPress) << i;
    EXPECT_EQ(log[2 * i].Button, buttons[i]) << i;
  }
}

TEST_F(X11InputTest, EnterIsPressedAndReleased) {
  pointIntoWindow();
  inject({.Kind = "keydown", .Key = "Enter"});
  inject({.Kind = "keyup", .Key = "Enter"});
  const auto log = window->collect(pressesAtLeast(1));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Type, KeyPress);
  EXPECT_EQ(log[0].Sym, static_cast<KeySym>(XK_Return));
  EXPECT_EQ(log[1].Type, KeyRelease);
  EXPECT_EQ(log[1].Sym, static_cast<KeySym>(XK_Return));
}

TEST_F(X11InputTest, EveryMappedKeyArrivesAsItsKeysym) {
  pointIntoWindow();
  const std::pair<const char*, KeySym> keys[] = {
      {"Backspace", XK_BackSpace},
      {"Tab", XK_Tab},
      {"Enter", XK_Return},
      {"Shift", XK_Shift_L},
      {"Control", XK_Control_L},
      {"Alt", XK_Alt_L},
      {"Escape", XK_Escape},
      {" ", XK_space},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"End", XK_End},
      {"Home", XK_Home},
      {"ArrowLeft", XK_Left},
      {"ArrowUp", XK_Up},
      {"ArrowRight", XK_Right},
      {"ArrowDown", XK_Down},
      {"Delete", XK_Delete},
      {"Meta", XK_Super_L},
      {"0", XK_0},
      {"9", XK_9},
      {"a", XK_a},
      {"Z", XK_z},
  };
  for (const auto& [key, sym] : keys) {
    inject({.Kind = "keydown", .Key = key});
    inject({.Kind = "keyup", .Key = key});
    const auto log = window->collect(pressesAtLeast(1));
    ASSERT_EQ(log.size(), 2u) << key;
    EXPECT_EQ(log[0].Type, KeyPress) << key;
    EXPECT_EQ(log[0].Sym, sym) << key;
    EXPECT_EQ(log[1].Type, KeyRelease) << key;
    EXPECT_EQ(log[1].Sym, sym) << key;
  }
}

TEST_F(X11InputTest, LetterWithAndWithoutShiftHeld) {
  pointIntoWindow();
  inject({.Kind = "keydown", .Key = "a"});
  inject({.Kind = "keyup", .Key = "a"});
  inject({.Kind = "keydown", .Key = "Shift"});
  inject({.Kind = "keydown", .Key = "A", .Shift = true});
  inject({.Kind = "keyup", .Key = "A", .Shift = true});
  inject({.Kind = "keyup", .Key = "Shift"});
  inject({.Kind = "keydown", .Key = "a"});
  inject({.Kind = "keyup", .Key = "a"});
  const auto log = window->collect(pressesAtLeast(4));
  EXPECT_EQ(typedText(log), "aAa");
  ASSERT_EQ(count(log, KeyPress), 4);
  // The Shift press itself, then the letter with the Shift state set.
  EXPECT_EQ(log[2].Sym, static_cast<KeySym>(XK_Shift_L));
  EXPECT_TRUE(log[3].State & ShiftMask);
  EXPECT_FALSE(log.back().State & ShiftMask);
}

TEST_F(X11InputTest, TextOffTheLayoutArrivesCharacterForCharacter) {
  pointIntoWindow();
  inject({.Kind = "text", .Text = "é€😀"});
  const auto log = window->collect(pressesAtLeast(3));
  EXPECT_EQ(typedText(log), "é€😀");
  EXPECT_EQ(count(log, KeyPress), 3);
  EXPECT_EQ(count(log, KeyRelease), 3);
}

TEST_F(X11InputTest, TextOnTheLayoutIsTypedOnItsOwnKeys) {
  pointIntoWindow();
  const std::vector<KeySym> before = window->keyboardMapping();
  const std::string text = "hello, world; 42 = [x/y]";
  inject({.Kind = "text", .Text = text});
  const auto log = window->collect(pressesAtLeast(int(text.size())));
  EXPECT_EQ(typedText(log), text);
  EXPECT_EQ(window->keyboardMapping(), before) << "no keycode was rebound";
}

TEST_F(X11InputTest, ControlCharactersInTextAreTheirKeys) {
  pointIntoWindow();
  // Tab, line feed, carriage return and backspace: the keys that make them.
  inject({.Kind = "text", .Text = "x\ty\n\r\b\x1b"});
  const auto log = window->collect(pressesAtLeast(7));
  std::vector<KeySym> syms;
  for (const Logged& l : log)
    if (l.Type == KeyPress) syms.push_back(l.Sym);
  EXPECT_EQ(syms, (std::vector<KeySym>{XK_x, XK_Tab, XK_y, XK_Return, XK_Return, XK_BackSpace, XK_Escape}));
}

TEST_F(X11InputTest, TextIgnoresAHeldShift) {
  pointIntoWindow();
  // Unicode input types the character itself, whatever modifier is down;
  // "A" and "!" are typed as such too.
  inject({.Kind = "keydown", .Key = "Shift"});
  for (int i = 0; i < 10; ++i) inject({.Kind = "text", .Text = "a1,"});
  inject({.Kind = "text", .Text = "A!é"});
  inject({.Kind = "keyup", .Key = "Shift"});
  inject({.Kind = "text", .Text = "a1,A!"});
  const auto log = window->collect(pressesAtLeast(1 + 30 + 3 + 5));
  std::string want;
  for (int i = 0; i < 10; ++i) want += "a1,";
  EXPECT_EQ(typedText(log), want + "A!é" + "a1,A!");
}

TEST_F(X11InputTest, QuickTypingOfManyDistinctCharactersLosesNone) {
  // More distinct characters than there are spare keycodes, typed at once:
  // keycodes are reused only once idle, so every character arrives.
  const std::string text =
      "αβγδεζηθικλμνξοπρστυφχψω"
      "жзийклмнопрстуф"
      "日本語のテキスト"
      "Hello, world! 123 €😀é";
  inject({.Kind = "text", .Text = text});
  inject({.Kind = "keydown", .Key = "ж"});  // an unmapped key value types itself
  inject({.Kind = "keyup", .Key = "ж"});    // and its release types nothing
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  const auto log = window->collect(pressesAtLeast(int(chars) + 1), 10s);
  EXPECT_EQ(typedText(log), text + "ж");
  EXPECT_TRUE(window->settle().empty());
}

TEST_F(X11InputTest, BorrowedKeycodesAreRestoredWhenIdle) {
  auto snapshot = [&] { return window->keyboardMapping(); };
  const std::vector<KeySym> before = snapshot();
  inject({.Kind = "text", .Text = "ǅ"});  // U+01C5, on no layout
  const auto log = window->collect(pressesAtLeast(1));
  EXPECT_EQ(typedText(log), "ǅ");
  const std::vector<KeySym> during = snapshot();
  EXPECT_NE(during, before) << "the character was bound to a keycode";
  // Restored a while after its last use, with nothing else happening.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::vector<KeySym> after = snapshot();
  while (after != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = snapshot();
  }
  EXPECT_EQ(after, before);
}

TEST_F(X11InputTest, SeveralThreadsAtOnce) {
  pointIntoWindow();
  // Each thread types its own characters; all arrive, each thread's in order.
  const std::vector<std::string> texts = {"абвгдежзий", "ἀἁἂἃἄἅἆἇἐἑ", "あいうえおかきくけこ"};
  std::vector<std::thread> threads;
  for (const std::string& t : texts)
    threads.emplace_back([&, t] { host::injectInput({.Kind = "text", .Text = t}, *desktop); });
  std::thread mover([&] {
    for (int i = 0; i < 50; ++i) host::injectInput({.Kind = "move", .X = 0.25 + i * 0.001, .Y = 0.25}, *desktop);
  });
  for (auto& th : threads) th.join();
  mover.join();
  const auto log = window->collect(pressesAtLeast(30), 10s);
  const std::string got = typedText(log);
  for (const std::string& t : texts) {
    // t's characters appear in got in the same order.
    std::size_t from = 0;
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t len = 1;
      while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80) ++len;
      const std::size_t at = got.find(t.substr(i, len), from);
      ASSERT_NE(at, std::string::npos) << "missing from \"" << got << "\": " << t.substr(i, len);
      from = at + len;
      i += len;
    }
  }
  EXPECT_EQ(count(log, KeyPress), 30);
}

TEST_F(X11InputTest, SurrogatePairRecordsBecomeOneCharacter) {
  pointIntoWindow();
  // The records that Windows would get, given straight to the X layer.
  host::sendUnicodeRune(U'\U0001F680', *desktop);
  const auto log = window->collect(pressesAtLeast(1));
  EXPECT_EQ(typedText(log), "🚀");
  EXPECT_EQ(count(log, KeyPress), 1);
}

std::pair<int, int> pointerOn(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return {-1, -1};
  Window root, child;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {rx, ry};
}

// A missing display and one that goes away must not end the process, and
// input resumes once a display is there again.
TEST(X11InputDisplay, MissingDisplayDoesNothingUntilOneAppears) {
  const std::string saved = envOr("DISPLAY", "");
  ASSERT_FALSE(saved.empty());
  XTestDesktop desktop(ScreenSize{1920, 1080});
  unsetenv("DISPLAY");
  desktop.input.setCursorPos(10, 10);
  desktop.input.mouseEvent(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP | MOUSEEVENTF_WHEEL, 120);
  desktop.input.keybdEvent(0x41, 0);
  host::sendUnicodeRune(U'é', desktop);
  setenv("DISPLAY", ":9999", 1);  // a display nobody serves
  std::this_thread::sleep_for(1100ms);
  desktop.input.setCursorPos(10, 10);
  host::sendUnicodeRune(U'é', desktop);
  setenv("DISPLAY", saved.c_str(), 1);
  std::this_thread::sleep_for(1100ms);  // failed opens are retried after a pause
  desktop.input.setCursorPos(123, 45);
  EXPECT_EQ(pointerOn(saved), std::make_pair(123, 45));
}

// A private 640x480 Xvfb for one test.
bool startSmallXvfb(PrivateXvfb& server) { return server.start({"-screen", "0", "640x480x24"}); }

// Rewrites the whole keyboard mapping of the display named name, a row of
// keysyms per keycode.
template <class Edit>
bool rewriteKeymap(const std::string& name, Edit edit) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  int minKc = 0, maxKc = 0, per = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
  for (int kc = minKc; kc <= maxKc; ++kc) edit(kc, map + (kc - minKc) * per, per);
  XChangeKeyboardMapping(d, minKc, per, map, maxKc - minKc + 1);
  XFree(map);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

TEST(X11InputDisplay, DisplayThatGoesAwayAndAnotherComes) {
  PrivateXvfb server;
  ASSERT_TRUE(startSmallXvfb(server)) << "Xvfb did not start";
  DisplayVariable display(server.name());
  {
    XTestDesktop desktop(ScreenSize{640, 480});
    desktop.input.setCursorPos(7, 7);
    EXPECT_EQ(pointerOn(server.name()), std::make_pair(7, 7));
    host::sendUnicodeRune(U'€', desktop);  // binds a keycode, starts the restorer
    server.stop();
    // Every primitive on the lost connection, and the restorer meeting it.
    for (int i = 0; i < 2; ++i) {
      desktop.input.setCursorPos(1, 1);
      desktop.input.mouseEvent(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_WHEEL, -240);
      desktop.input.keybdEvent(0x0D, 0);
      host::sendUnicodeRune(U'\U0001F600', desktop);
      std::this_thread::sleep_for(700ms);
    }
    PrivateXvfb another;
    ASSERT_TRUE(startSmallXvfb(another));
    DisplayVariable next(another.name());
    std::this_thread::sleep_for(1100ms);
    desktop.input.setCursorPos(33, 44);
    EXPECT_EQ(pointerOn(another.name()), std::make_pair(33, 44));
  }
}

TEST(X11InputDisplay, FullLayoutLendsKeycodesAndGetsThemBack) {
  PrivateXvfb server;
  ASSERT_TRUE(startSmallXvfb(server)) << "Xvfb did not start";
  // Give every keycode without a keysym one of its own: no spare keycodes.
  ASSERT_TRUE(rewriteKeymap(server.name(), [](int kc, KeySym* row, int per) {
    if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) row[0] = 0x100E000 + kc;
  }));
  DisplayVariable display(server.name());
  {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    TestWindow window;
    ASSERT_TRUE(window.ready());
    const std::vector<KeySym> before = window.keyboardMapping();
    XTestDesktop desktop(window.screenSize());
    // More distinct characters than the few lent keycodes.
    const std::string text = "ǅ€😀éαβγ";
    host::injectInput({.Kind = "text", .Text = text}, desktop);
    const auto log = window.collect(pressesAtLeast(7), 10s);
    EXPECT_EQ(typedText(log), text);
    EXPECT_NE(window.keyboardMapping(), before);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (window.keyboardMapping() != before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(window.keyboardMapping(), before) << "lent keycodes were given back their own keysyms";
  }
}

TEST(X11InputDisplay, FollowsALayoutChangedByAnotherProgram) {
  PrivateXvfb server;
  ASSERT_TRUE(startSmallXvfb(server)) << "Xvfb did not start";
  DisplayVariable display(server.name());
  {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    TestWindow window;
    ASSERT_TRUE(window.ready());
    XTestDesktop desktop(window.screenSize());
    host::injectInput({.Kind = "keydown", .Key = "a"}, desktop);
    host::injectInput({.Kind = "keyup", .Key = "a"}, desktop);
    EXPECT_EQ(typedText(window.collect(pressesAtLeast(1))), "a");
    // Another program swaps the A and Q keys, as a French layout has them.
    Display* d = XOpenDisplay(server.name().c_str());
    ASSERT_NE(d, nullptr);
    const KeyCode a = XKeysymToKeycode(d, XK_a), q = XKeysymToKeycode(d, XK_q);
    int per = 0;
    KeySym* rowA = XGetKeyboardMapping(d, a, 1, &per);
    KeySym* rowQ = XGetKeyboardMapping(d, q, 1, &per);
    XChangeKeyboardMapping(d, a, per, rowQ, 1);
    XChangeKeyboardMapping(d, q, per, rowA, 1);
    XFree(rowA);
    XFree(rowQ);
    XSync(d, False);
    XCloseDisplay(d);
    std::this_thread::sleep_for(1100ms);
    // The key that now gives "a", for the key event and for text alike.
    host::injectInput({.Kind = "keydown", .Key = "a"}, desktop);
    host::injectInput({.Kind = "keyup", .Key = "a"}, desktop);
    host::injectInput({.Kind = "text", .Text = "aq"}, desktop);
    EXPECT_EQ(typedText(window.collect(pressesAtLeast(3))), "aaq");
  }
}

TEST(X11InputDisplay, KeyMissingFromTheLayoutIsHeldOnABorrowedKeycode) {
  PrivateXvfb server;
  ASSERT_TRUE(startSmallXvfb(server)) << "Xvfb did not start";
  // A layout without the Windows (Super) keys.
  ASSERT_TRUE(rewriteKeymap(server.name(), [](int, KeySym* row, int per) {
    if (std::any_of(row, row + per, [](KeySym k) { return k == XK_Super_L || k == XK_Super_R; }))
      std::fill(row, row + per, NoSymbol);
  }));
  DisplayVariable display(server.name());
  {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    TestWindow window;
    ASSERT_TRUE(window.ready());
    const std::vector<KeySym> before = window.keyboardMapping();
    XTestDesktop desktop(window.screenSize());
    host::injectInput({.Kind = "keydown", .Key = "Meta"}, desktop);
    // While it is held, plenty of other characters need keycodes too; the
    // held one must keep its keysym.
    const std::string text = "αβγδεζηθικλμνξοπρστυ";
    host::injectInput({.Kind = "text", .Text = text}, desktop);
    host::injectInput({.Kind = "keyup", .Key = "Meta"}, desktop);
    const auto log = window.collect(pressesAtLeast(21), 10s);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().Type, KeyPress);
    EXPECT_EQ(log.front().Sym, static_cast<KeySym>(XK_Super_L));
    EXPECT_EQ(log.back().Type, KeyRelease);
    EXPECT_EQ(log.back().Sym, static_cast<KeySym>(XK_Super_L));
    EXPECT_EQ(typedText(log), text);
    // Given back once idle.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (window.keyboardMapping() != before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(window.keyboardMapping(), before);
  }
}

// A plain Xlib client, as most programs are: no input method, its keyboard
// map loaded by Xlib at its first key lookup, MappingNotify handled with
// XRefreshKeyboardMapping. It records the keysym of each key press.
class PlainClient {
 public:
  PlainClient() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~PlainClient() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ready() const { return dpy_ != nullptr; }

  std::vector<KeySym> presses(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return syms_.size() >= n; });
    return syms_;
  }

 private:
  void readLoop() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0) poll(&fd, 1, 20);
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
        } else if (e.type == KeyPress) {
          char buf[16];
          KeySym sym = NoSymbol;
          XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          std::lock_guard lock(mu_);
          syms_.push_back(sym);
          cv_.notify_all();
        }
      }
    }
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KeySym> syms_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A character that needs a borrowed keycode, typed right after the first key
// a program ever handles: the program's copy of the keymap must already hold
// the borrowed keysym when it looks the key up.
TEST(X11InputDisplay, ABorrowedKeycodeRightAfterAProgramsFirstKeyArrivesAsItsCharacter) {
  PrivateXvfb server;
  ASSERT_TRUE(startSmallXvfb(server)) << "Xvfb did not start";
  DisplayVariable display(server.name());
  int right = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    PlainClient client;
    ASSERT_TRUE(client.ready());
    XTestDesktop desktop(ScreenSize{640, 480});  // a fresh host: no keycode bound yet
    host::injectInput({.Kind = "text", .Text = "q\xC3\xA9"}, desktop);
    const std::vector<KeySym> got = client.presses(2);
    ASSERT_EQ(got.size(), 2u) << round;
    EXPECT_EQ(got[0], static_cast<KeySym>(XK_q)) << round;
    EXPECT_EQ(got[1], static_cast<KeySym>(XK_eacute)) << round;
    right += got[1] == XK_eacute;
  }
  EXPECT_EQ(right, kRounds);
}

}  // namespace
}  // namespace farlook::platform::x11
