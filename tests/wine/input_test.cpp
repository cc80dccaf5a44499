// Under Wine on Xvfb: the input primitives of the Windows layer, bound to the
// real user32, drive a window of this program that logs the messages it gets.
// The same calls injection makes: SetCursorPos read back with GetCursorPos,
// keybd_event of a letter, SendInput of Unicode records built by
// sendUnicodeRune (surrogate pairs included), a left click and a wheel turn.
// Prints each failed check and exits with the number of failures.
// The project's headers come first: windows.h defines macros named like some
// of their constants.
#include "host/input/keymap.h"
#include "platform/desktop.h"

namespace {
// Taken before windows.h turns these names into macros.
constexpr uint32_t kKeyUp = farlook::platform::KEYEVENTF_KEYUP;
constexpr uint32_t kLeftDown = farlook::platform::MOUSEEVENTF_LEFTDOWN;
constexpr uint32_t kLeftUp = farlook::platform::MOUSEEVENTF_LEFTUP;
constexpr uint32_t kWheel = farlook::platform::MOUSEEVENTF_WHEEL;
}  // namespace

#include <windows.h>

#include "support/win32_check.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using farlook::platform::Desktop;

using farlook::testsupport::failures;
using farlook::testsupport::pump;

struct Logged {
  UINT Msg;
  WPARAM W;
  LPARAM L;
};

std::vector<Logged> logged;

constexpr int kLeft = 100, kTop = 100, kWidth = 400, kHeight = 300;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
      logged.push_back({msg, wp, lp});
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

HWND makeWindow() {
  HWND hwnd = farlook::testsupport::openPopup(windowProc, L"FarlookInputTest",
                                              static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)), WS_EX_TOPMOST, L"input",
                                              kLeft, kTop, kWidth, kHeight);
  return hwnd;
}

// Pumps messages until done() holds or about two seconds have passed.
bool pumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    pump();
    if (done()) return true;
    Sleep(10);
  }
  pump();
  return done();
}

size_t countOf(UINT msg) {
  return static_cast<size_t>(
      std::count_if(logged.begin(), logged.end(), [&](const Logged& l) { return l.Msg == msg; }));
}

std::vector<WPARAM> paramsOf(UINT msg) {
  std::vector<WPARAM> out;
  for (const Logged& l : logged)
    if (l.Msg == msg) out.push_back(l.W);
  return out;
}

void dumpLog(const char* what) {
  std::printf("%s: %zu message(s)\n", what, logged.size());
  for (const Logged& l : logged)
    std::printf("  msg 0x%04x wParam 0x%llx lParam 0x%llx\n", l.Msg, static_cast<unsigned long long>(l.W),
                static_cast<unsigned long long>(l.L));
}

// The characters typed for one Unicode character, as WM_CHAR code units.
void checkTyped(Desktop& desktop, char32_t rune, const std::vector<WPARAM>& units) {
  logged.clear();
  farlook::host::sendUnicodeRune(rune, desktop);
  const bool arrived = pumpUntil([&] { return countOf(WM_CHAR) >= units.size() && countOf(WM_KEYUP) >= units.size(); });
  CHECK(arrived);
  CHECK(paramsOf(WM_CHAR) == units);
  // Unicode input comes as the packet key, one press and release per unit.
  CHECK(paramsOf(WM_KEYDOWN) == std::vector<WPARAM>(units.size(), VK_PACKET));
  CHECK(paramsOf(WM_KEYUP) == std::vector<WPARAM>(units.size(), VK_PACKET));
  if (!arrived || paramsOf(WM_CHAR) != units) dumpLog("typed");
}

}  // namespace

int main() {
  auto desktop = farlook::platform::systemDesktop();
  HWND hwnd = makeWindow();
  CHECK(hwnd != nullptr);
  if (!hwnd) return 1;

  // Keyboard input goes to the foreground window; it gets there a little
  // after it is created.
  pumpUntil([&] {
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    return GetForegroundWindow() == hwnd && GetFocus() == hwnd;
  });
  CHECK(GetForegroundWindow() == hwnd);
  CHECK(GetFocus() == hwnd);

  // SetCursorPos, read back.
  const POINT targets[] = {{kLeft + 150, kTop + 120}, {3, 4}, {kLeft + 10, kTop + 10}};
  for (const POINT& t : targets) {
    desktop->setCursorPos(t.x, t.y);
    POINT got{-1, -1};
    const bool moved = pumpUntil([&] { return GetCursorPos(&got) && got.x == t.x && got.y == t.y; });
    if (!moved) std::printf("cursor: wanted (%ld,%ld), got (%ld,%ld)\n", t.x, t.y, got.x, got.y);
    CHECK(moved);
  }

  // keybd_event of the A key: the key message, and the letter it types.
  logged.clear();
  desktop->keybdEvent(0x41, 0);
  desktop->keybdEvent(0x41, kKeyUp);
  const bool keyArrived = pumpUntil([] { return countOf(WM_KEYUP) >= 1; });
  CHECK(keyArrived);
  CHECK(paramsOf(WM_KEYDOWN) == std::vector<WPARAM>{0x41});
  CHECK(paramsOf(WM_CHAR) == std::vector<WPARAM>{'a'});
  CHECK(paramsOf(WM_KEYUP) == std::vector<WPARAM>{0x41});
  if (!keyArrived) dumpLog("keybd_event");

  // More keys as "keydown" and "keyup" press them: Enter, an arrow key
  // (no extended-key flag), and A with Shift held.
  logged.clear();
  const uint8_t keys[] = {0x0D, 0x25, 0x10, 0x41};
  for (uint8_t vk : keys) desktop->keybdEvent(vk, 0);
  for (uint8_t vk : {0x41, 0x10, 0x25, 0x0D}) desktop->keybdEvent(static_cast<uint8_t>(vk), kKeyUp);
  const bool keysArrived = pumpUntil([] { return countOf(WM_KEYUP) >= 4; });
  CHECK(keysArrived);
  CHECK(paramsOf(WM_KEYDOWN) == (std::vector<WPARAM>{0x0D, 0x25, 0x10, 0x41}));
  CHECK(paramsOf(WM_CHAR) == (std::vector<WPARAM>{'\r', 'A'}));
  CHECK(paramsOf(WM_KEYUP) == (std::vector<WPARAM>{0x41, 0x10, 0x25, 0x0D}));
  if (!keysArrived || paramsOf(WM_CHAR) != std::vector<WPARAM>{'\r', 'A'}) dumpLog("keys");

  // SendInput of Unicode records: one unit, and a surrogate pair high first.
  checkTyped(*desktop, U'é', {0x00E9});
  checkTyped(*desktop, U'€', {0x20AC});
  checkTyped(*desktop, U'\U0001F600', {0xD83D, 0xDE00});

  // A left click where the cursor was put, as "down" and "up" make it.
  logged.clear();
  const POINT at{kLeft + 200, kTop + 100};
  desktop->setCursorPos(at.x, at.y);
  desktop->mouseEvent(kLeftDown, 0);
  desktop->setCursorPos(at.x, at.y);
  desktop->mouseEvent(kLeftUp, 0);
  const bool clicked = pumpUntil([] { return countOf(WM_LBUTTONUP) >= 1; });
  CHECK(clicked);
  CHECK(countOf(WM_LBUTTONDOWN) == 1);
  CHECK(countOf(WM_LBUTTONUP) == 1);
  for (const Logged& l : logged) {
    if (l.Msg != WM_LBUTTONDOWN && l.Msg != WM_LBUTTONUP) continue;
    // Client coordinates of the point.
    CHECK(static_cast<short>(LOWORD(l.L)) == at.x - kLeft);
    CHECK(static_cast<short>(HIWORD(l.L)) == at.y - kTop);
  }
  if (!clicked) dumpLog("click");

  // The wheel, as "wheel" with dy 120 turns it: one notch toward the user.
  logged.clear();
  desktop->mouseEvent(kWheel, -120);
  const bool wheeled = pumpUntil([] { return countOf(WM_MOUSEWHEEL) >= 1; });
  CHECK(wheeled);
  CHECK(countOf(WM_MOUSEWHEEL) == 1);
  for (const Logged& l : logged) {
    if (l.Msg != WM_MOUSEWHEEL) continue;
    CHECK(GET_WHEEL_DELTA_WPARAM(l.W) == -120);
    CHECK(static_cast<short>(LOWORD(l.L)) == at.x);  // screen coordinates
    CHECK(static_cast<short>(HIWORD(l.L)) == at.y);
  }
  if (!wheeled) dumpLog("wheel");

  DestroyWindow(hwnd);
  std::printf("%d failed check(s)\n", failures);
  return std::min(failures, 100);
}
