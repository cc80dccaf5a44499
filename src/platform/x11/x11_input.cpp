// Windows-shaped input through XTEST on a connection of its own.
//
// A character that an unmodified key of the layout gives is typed on that
// key. Other characters are typed by binding their keysym to a spare keycode
// for a while. A receiving client looks the keysym up when
// it handles the key event, possibly long after we sent it, so a keycode is
// rebound or restored only after it has been idle for a while; several spare
// keycodes are used in turn so that quick typing rarely has to wait.
#include "platform/x11/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/x11/x11_connection.h"

namespace farlook::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// How long a borrowed keycode must be idle before it is rebound or restored.
constexpr auto kIdleBeforeReuse = std::chrono::milliseconds(500);
// How long after the first key we send to a window that program may still
// be loading its copy of the keymap (Xlib does it at its first key lookup).
constexpr auto kFirstKeySettle = std::chrono::milliseconds(50);
// Windows remembered as having had a key from us; more are forgotten.
constexpr std::size_t kMaxKeyedWindows = 256;
// How old our copy of the keyboard layout may get before it is read again:
// a layout switched by another program is noticed this late at most.
constexpr auto kLayoutMaxAge = std::chrono::seconds(1);
// How often a missing or lost display is looked for again.
constexpr auto kReopenInterval = std::chrono::seconds(1);
constexpr std::size_t kMaxSlots = 16;
// Keysym columns a bound character fills: both shift levels of both groups,
// so a held Shift does not change it (Unicode input ignores modifiers).
constexpr int kBoundColumns = 4;
constexpr int32_t kWheelDelta = 120;
// A wheel amount of billions would otherwise become millions of clicks.
constexpr int64_t kMaxWheelClicks = 100;

constexpr unsigned kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3, kWheelUp = 4, kWheelDown = 5;

// The keysym a virtual key produces on a US layout; NoSymbol when unknown.
KeySym vkKeysym(uint8_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');  // the key, not the capital
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0C:
      return XK_Clear;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return NoSymbol;
  }
}

// The keysym that types one character. Control characters become the keys
// that make them; Latin-1 has keysyms of its own; everything else uses the
// Unicode keysym range.
KeySym runeKeysym(char32_t cp) {
  switch (cp) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000 + cp;
}

}  // namespace

struct X11Input::Impl {
  struct Slot {
    KeyCode Code = 0;
    std::vector<KeySym> Original;  // the row to put back when idle
    KeySym Bound = NoSymbol;       // NoSymbol: holds its original row
    int Pressed = 0;               // presses not yet released
    Clock::time_point LastUsed{};
  };

  std::mutex mu;
  std::condition_variable slotIdle;  // the restorer's wake-up, and waits for a free slot
  // A refused request (there should be none) loses that one input event.
  XConnection conn{kReopenInterval};
  Display* dpy = nullptr;  // conn's display while it is set up
  int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
  std::vector<KeySym> layout;  // the core mapping, rows of perKeycode
  bool layoutStale = false;
  Clock::time_point layoutReadAt{};
  int buttons = 0;
  std::vector<Slot> slots;
  std::map<uint8_t, std::size_t> vkInSlot;  // virtual keys held down through a slot
  std::map<KeySym, KeyCode> plainHeld;      // characters held down on their own key
  int64_t wheelRemainder = 0;
  std::optional<char32_t> pendingHighSurrogate;
  std::set<Window> keyedWindows;   // focus windows we have sent a key press to
  Clock::time_point firstKeyAt{};  // the last press that was a window's first
  std::thread restorer;
  bool stopping = false;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    slotIdle.notify_all();
    if (restorer.joinable()) restorer.join();
    std::lock_guard lock(mu);
    if (dpy) {
      for (Slot& s : slots) restore(s);
      flush();
      closeDisplay();
    }
  }

  // --- connection -----------------------------------------------------

  bool ensureDisplay() {
    if (dpy && !lost()) return true;
    if (dpy) closeDisplay();
    Display* d = conn.open([](Display* opened) {
      int event = 0, error = 0, major = 0, minor = 0;
      return XTestQueryExtension(opened, &event, &error, &major, &minor) == True;
    });
    if (!d) return false;
    dpy = d;
    // Our fake events must pass even while another client grabs the server.
    XTestGrabControl(dpy, True);
    unsigned char map[256];
    buttons = XGetPointerMapping(dpy, map, sizeof map);
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    readLayout();
    pickSlots();
    return !lost();
  }

  bool lost() const { return conn.lost(); }

  void closeDisplay() {
    conn.close();
    dpy = nullptr;
    slots.clear();
    vkInSlot.clear();
    plainHeld.clear();
    layout.clear();
    pendingHighSurrogate.reset();
    keyedWindows.clear();
  }

  // Sends what is queued and reads what the server sent: keeps our event
  // queue from growing and notices layout changes made by others. With
  // wait, returns once the server has acted on everything, as the Windows
  // calls do before they return.
  void flush(bool wait = false) {
    if (!dpy || lost()) return;
    if (wait)
      XSync(dpy, False);
    else
      XFlush(dpy);
    while (!lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard && !isOwnSlotChange(ev.xmapping))
        layoutStale = true;
    }
  }

  bool isOwnSlotChange(const XMappingEvent& ev) const {
    if (ev.count != 1) return false;
    return std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.Code == ev.first_keycode; });
  }

  // --- keyboard layout ------------------------------------------------

  void readLayout() {
    const int count = maxKeycode - minKeycode + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), count, &per);
    layout.clear();
    perKeycode = 0;
    if (!map) return;
    perKeycode = per;
    layout.assign(map, map + static_cast<std::size_t>(count) * static_cast<std::size_t>(per));
    XFree(map);
    layoutStale = false;
    layoutReadAt = Clock::now();
  }

  // Servers with XKB tell a client of layout changes only if it asks in
  // XKB's own terms; reading the layout again now and then covers them all.
  void refreshLayout() {
    if (layoutStale || Clock::now() - layoutReadAt > kLayoutMaxAge) readLayout();
  }

  const KeySym* row(int keycode) const {
    return layout.data() + static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(perKeycode);
  }

  bool isSlot(int keycode) const {
    return std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.Code == keycode; });
  }

  // Spare keycodes are those with no keysym at all, taken from the top.
  // A full layout lends its highest keycodes that are no modifiers instead.
  void pickSlots() {
    slots.clear();
    if (perKeycode == 0) return;
    auto emptyRow = [&](int kc) {
      const KeySym* r = row(kc);
      return std::all_of(r, r + perKeycode, [](KeySym k) { return k == NoSymbol; });
    };
    for (int kc = maxKeycode; kc >= minKeycode && slots.size() < kMaxSlots; --kc)
      if (emptyRow(kc)) addSlot(kc);
    if (slots.size() >= 4) return;
    XModifierKeymap* mods = XGetModifierMapping(dpy);
    auto isModifier = [&](int kc) {
      if (!mods) return true;
      const int n = 8 * mods->max_keypermod;
      return std::any_of(mods->modifiermap, mods->modifiermap + n, [&](KeyCode m) { return m == kc; });
    };
    for (int kc = maxKeycode; kc >= minKeycode && slots.size() < 4; --kc)
      if (!isSlot(kc) && !isModifier(kc)) addSlot(kc);
    if (mods) XFreeModifiermap(mods);
  }

  void addSlot(int kc) {
    Slot s;
    s.Code = static_cast<KeyCode>(kc);
    s.Original.assign(row(kc), row(kc) + perKeycode);
    slots.push_back(std::move(s));
  }

  void bind(Slot& s, KeySym sym) {
    std::vector<KeySym> r(static_cast<std::size_t>(perKeycode), NoSymbol);
    std::fill_n(r.begin(), std::min(perKeycode, kBoundColumns), sym);
    XChangeKeyboardMapping(dpy, s.Code, perKeycode, r.data(), 1);
    s.Bound = sym;
  }

  void restore(Slot& s) {
    if (s.Bound == NoSymbol || lost()) return;
    // The row as it was read: another program may since have widened the map.
    XChangeKeyboardMapping(dpy, s.Code, static_cast<int>(s.Original.size()), s.Original.data(), 1);
    s.Bound = NoSymbol;
  }

  // The keycode that makes sym on the current layout: column 0 first (what
  // an unmodified press gives), then any column; slots never count.
  std::optional<KeyCode> layoutKeycode(KeySym sym) {
    refreshLayout();
    if (perKeycode == 0) return std::nullopt;
    for (int col = 0; col < perKeycode; ++col)
      for (int kc = minKeycode; kc <= maxKeycode; ++kc)
        if (row(kc)[col] == sym && !isSlot(kc)) return static_cast<KeyCode>(kc);
    return std::nullopt;
  }

  // A slot bound to sym, waiting (with the lock released) when every slot
  // was used too recently to be rebound safely. nullopt when there is none.
  std::optional<std::size_t> acquireSlot(std::unique_lock<std::mutex>& lock, KeySym sym) {
    for (;;) {
      if (stopping || !ensureDisplay() || slots.empty()) return std::nullopt;
      for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].Bound == sym) return i;
      // Prefer a restored slot, then the one idle longest.
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = slots[i];
        if (s.Pressed > 0) continue;
        if (!best) {
          best = i;
          continue;
        }
        const Slot& b = slots[*best];
        const bool freer = (s.Bound == NoSymbol) != (b.Bound == NoSymbol) ? s.Bound == NoSymbol
                                                                          : s.LastUsed < b.LastUsed;
        if (freer) best = i;
      }
      if (!best) return std::nullopt;  // every slot is held down
      Slot& s = slots[*best];
      const auto freeAt = s.LastUsed + kIdleBeforeReuse;
      if (s.Bound == NoSymbol || Clock::now() >= freeAt) {
        bind(s, sym);
        s.LastUsed = Clock::now();  // not free for another character while it settles
        startRestorer();
        slotIdle.notify_all();  // the restorer has a new deadline to watch
        if (!settle(lock, *best, sym)) continue;
        return best;
      }
      flush();
      slotIdle.wait_until(lock, freeAt);
    }
  }

  // A program that got its first key from us a moment ago may be loading its
  // keymap right now. If it read the map just before this binding and asks
  // to follow changes just after, it never learns of the binding: its XKB
  // copy keeps NoSymbol there, and the character is lost. So a binding made
  // that soon after a window's first key is announced a second time once the
  // moment has passed (the wait is bounded, and only such a binding waits).
  // False when the slot was lost meanwhile.
  bool settle(std::unique_lock<std::mutex>& lock, std::size_t i, KeySym sym) {
    const auto until = firstKeyAt + kFirstKeySettle;
    if (Clock::now() >= until) return true;
    flush(true);
    slotIdle.wait_until(lock, until, [&] { return stopping; });
    if (stopping || lost() || !dpy || i >= slots.size() || slots[i].Bound != sym) return false;
    bind(slots[i], sym);
    slots[i].LastUsed = Clock::now();
    return true;
  }

  // Notes whether a press goes to a window that never had one from us.
  void noteFocus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == PointerRoot) {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child != None ? child : root;
    }
    if (lost()) return;
    if (keyedWindows.size() >= kMaxKeyedWindows) keyedWindows.clear();
    if (keyedWindows.insert(focus).second) firstKeyAt = Clock::now();
  }

  void startRestorer() {
    if (restorer.joinable()) return;
    restorer = std::thread([this] { restoreLoop(); });
  }

  // Puts borrowed keycodes back once they have been idle long enough.
  void restoreLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      bool changed = false;
      for (Slot& s : slots) {
        if (s.Bound == NoSymbol || s.Pressed > 0) continue;
        const auto due = s.LastUsed + kIdleBeforeReuse;
        if (now >= due) {
          restore(s);
          changed = true;
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (changed) {
        flush();
        slotIdle.notify_all();
      }
      if (next)
        slotIdle.wait_until(lock, *next);
      else
        slotIdle.wait(lock);
    }
  }

  // --- events -----------------------------------------------------------

  void key(KeyCode code, bool down) {
    if (down) noteFocus();
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  }

  void virtualKey(std::unique_lock<std::mutex>& lock, uint8_t vk, bool up) {
    if (!ensureDisplay()) return;
    if (up) {
      if (auto held = vkInSlot.find(vk); held != vkInSlot.end()) {
        const std::size_t i = held->second;
        vkInSlot.erase(held);
        key(slots[i].Code, false);
        slots[i].Pressed = std::max(0, slots[i].Pressed - 1);
        slots[i].LastUsed = Clock::now();
        slotIdle.notify_all();
        return;
      }
    }
    const KeySym sym = vkKeysym(vk);
    if (sym == NoSymbol) return;
    if (auto code = layoutKeycode(sym)) {
      key(*code, !up);
      return;
    }
    // Not on this layout: a press borrows a slot and holds it until released.
    if (up || vkInSlot.count(vk)) return;
    const auto i = acquireSlot(lock, sym);
    if (!i) return;
    Slot& s = slots[*i];
    key(s.Code, true);
    ++s.Pressed;
    s.LastUsed = Clock::now();
    vkInSlot[vk] = *i;
  }

  // The keycode whose unmodified press already gives sym, when the keyboard
  // state leaves that press unmodified: no Shift, Caps Lock or third level,
  // first group. Typing through it needs no rebinding at all.
  std::optional<KeyCode> plainKey(KeySym sym) {
    refreshLayout();
    if (perKeycode == 0) return std::nullopt;
    std::optional<KeyCode> code;
    for (int kc = minKeycode; kc <= maxKeycode && !code; ++kc)
      if (row(kc)[0] == sym && !isSlot(kc)) code = static_cast<KeyCode>(kc);
    if (!code) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    constexpr unsigned kLevelChanging = ShiftMask | LockMask | Mod5Mask;
    constexpr unsigned kGroup = 3u << 13;  // the keyboard group, on servers with XKB
    if (lost() || (mask & (kLevelChanging | kGroup)) != 0) return std::nullopt;
    return code;
  }

  // A press of a character types it; its release lets the key up again.
  void character(std::unique_lock<std::mutex>& lock, char32_t cp, bool up) {
    const KeySym sym = runeKeysym(cp);
    if (up) {
      if (auto held = plainHeld.find(sym); held != plainHeld.end()) {
        key(held->second, false);
        plainHeld.erase(held);
        return;
      }
      for (Slot& s : slots) {
        if (s.Bound != sym || s.Pressed == 0) continue;
        key(s.Code, false);
        --s.Pressed;
        s.LastUsed = Clock::now();
        slotIdle.notify_all();
        return;
      }
      return;
    }
    if (!ensureDisplay()) return;
    if (auto held = plainHeld.find(sym); held != plainHeld.end()) {
      // Typed again before its release came: finish the earlier press first.
      key(held->second, false);
      plainHeld.erase(held);
    }
    if (auto code = plainKey(sym)) {
      key(*code, true);
      plainHeld[sym] = *code;
      return;
    }
    const auto i = acquireSlot(lock, sym);
    if (!i) return;
    Slot& s = slots[*i];
    if (s.Pressed > 0) {
      // Typed again before its release came: finish the earlier press first.
      key(s.Code, false);
      --s.Pressed;
    }
    key(s.Code, true);
    ++s.Pressed;
    s.LastUsed = Clock::now();
  }

  void unicodeRecord(std::unique_lock<std::mutex>& lock, uint16_t unit, bool up) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The high half waits for the low half of its pair.
      if (!up) pendingHighSurrogate = unit;
      return;
    }
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!pendingHighSurrogate) {
        character(lock, 0xFFFD, up);  // a low half alone
        return;
      }
      cp = 0x10000 + ((*pendingHighSurrogate - 0xD800) << 10) + (unit - 0xDC00);
      if (up) pendingHighSurrogate.reset();
    } else if (pendingHighSurrogate) {
      // A high surrogate without its low half stands for U+FFFD.
      pendingHighSurrogate.reset();
      character(lock, 0xFFFD, false);
      character(lock, 0xFFFD, true);
    }
    character(lock, cp, up);
  }
};

X11Input::X11Input() : impl_(std::make_unique<Impl>()) {}
X11Input::~X11Input() = default;

void X11Input::setCursorPos(int32_t x, int32_t y) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.ensureDisplay()) return;
  // The request carries 16-bit coordinates: clamp rather than let a far
  // position wrap around onto the screen. The server keeps it on the screen.
  auto coord = [](int32_t v) { return std::clamp<int32_t>(v, INT16_MIN, INT16_MAX); };
  XTestFakeMotionEvent(m.dpy, DefaultScreen(m.dpy), coord(x), coord(y), CurrentTime);
  m.flush(true);
}

void X11Input::mouseEvent(uint32_t flags, int32_t data) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.ensureDisplay()) return;
  auto click = [&](unsigned button, bool down) {
    if (static_cast<int>(button) <= m.buttons) XTestFakeButtonEvent(m.dpy, button, down ? True : False, CurrentTime);
  };
  // In the order Windows applies the flags of one call.
  if (flags & MOUSEEVENTF_LEFTDOWN) click(kButtonLeft, true);
  if (flags & MOUSEEVENTF_LEFTUP) click(kButtonLeft, false);
  if (flags & MOUSEEVENTF_RIGHTDOWN) click(kButtonRight, true);
  if (flags & MOUSEEVENTF_RIGHTUP) click(kButtonRight, false);
  if (flags & MOUSEEVENTF_MIDDLEDOWN) click(kButtonMiddle, true);
  if (flags & MOUSEEVENTF_MIDDLEUP) click(kButtonMiddle, false);
  if (flags & MOUSEEVENTF_WHEEL) {
    // One click per notch of 120; a smaller amount waits for the rest,
    // unless the wheel turns the other way first.
    if ((m.wheelRemainder < 0 && data > 0) || (m.wheelRemainder > 0 && data < 0)) m.wheelRemainder = 0;
    m.wheelRemainder += data;
    const int64_t notches = m.wheelRemainder / kWheelDelta;
    m.wheelRemainder %= kWheelDelta;
    const unsigned button = notches > 0 ? kWheelUp : kWheelDown;
    const int64_t clicks = std::min(notches < 0 ? -notches : notches, kMaxWheelClicks);
    for (int64_t i = 0; i < clicks; ++i) {
      click(button, true);
      click(button, false);
    }
  }
  m.flush(true);
}

void X11Input::keybdEvent(uint8_t vk, uint32_t flags) {
  std::unique_lock lock(impl_->mu);
  impl_->virtualKey(lock, vk, (flags & KEYEVENTF_KEYUP) != 0);
  impl_->flush(true);
}

void X11Input::sendInput(std::span<const keybdInput> records) {
  std::unique_lock lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.ensureDisplay()) return;
  for (const keybdInput& r : records) {
    if (r.Type != INPUT_KEYBOARD) continue;
    const bool up = (r.DwFlags & KEYEVENTF_KEYUP) != 0;
    if (r.DwFlags & KEYEVENTF_UNICODE)
      m.unicodeRecord(lock, r.WScan, up);
    else if (r.WVk != 0)
      m.virtualKey(lock, static_cast<uint8_t>(r.WVk), up);
    if (!m.dpy) break;  // the display went away while waiting for a slot
  }
  // A pair never spans two calls.
  m.pendingHighSurrogate.reset();
  m.flush(true);
}

}  // namespace farlook::platform::x11
