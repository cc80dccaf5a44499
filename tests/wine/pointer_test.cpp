// Under Wine on Xvfb: the Windows layer reads the pointer through user32 and
// draws it into a captured frame at its place and with its shape. The pointer
// is a cursor of a known shape (a black 16 x 16 square, the rest of its 32 x 32
// clear, hotspot at the top-left corner) over a window of a known colour.
// Then the same for a window of another process (this program started again
// as "owner"), whose cursor this process cannot read under Wine: the pointer
// must still be in the picture at its place.
// Prints each failed check and exits with the number of failures.
#include "platform/desktop.h"
#include "platform/windows/procs.h"

#include <windows.h>

#include "support/win32_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using farlook::platform::CursorImage;
using farlook::platform::RGBAImage;
using farlook::testsupport::failures;
using farlook::testsupport::pump;

constexpr int kLeft = 100, kTop = 100, kWidth = 200, kHeight = 150;
constexpr COLORREF kBody = RGB(0x30, 0xA0, 0x50);
HCURSOR square = nullptr;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETCURSOR:
      SetCursor(square);
      return TRUE;
    case WM_ERASEBKGND: {
      RECT r{0, 0, kWidth, kHeight};
      HBRUSH brush = CreateSolidBrush(kBody);
      FillRect(reinterpret_cast<HDC>(wp), &r, brush);
      DeleteObject(brush);
      return 1;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// A 32 x 32 monochrome cursor: AND 0 and XOR 0 is black, AND 1 and XOR 0 clear.
HCURSOR makeSquare() {
  std::array<uint8_t, 32 * 4> andMask{}, xorMask{};
  andMask.fill(0xFF);
  for (int y = 0; y < 16; ++y) {
    andMask[y * 4] = 0x00;
    andMask[y * 4 + 1] = 0x00;
  }
  return CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andMask.data(), xorMask.data());
}

std::array<uint8_t, 3> bgrAt(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.pixels() + y * img.Stride + x * 4;
  return {p[0], p[1], p[2]};
}

bool isBody(std::array<uint8_t, 3> p) {
  return p[0] == GetBValue(kBody) && p[1] == GetGValue(kBody) && p[2] == GetRValue(kBody);
}
bool isBlack(std::array<uint8_t, 3> p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; }

constexpr int kOwnerLeft = 420, kOwnerTop = 120;
constexpr wchar_t kOwnerReady[] = L"FarlookPointerOwnerReady";
constexpr wchar_t kOwnerQuit[] = L"FarlookPointerOwnerQuit";

// The other process: a window of kBody with the square as its cursor, until
// told to quit.
int owner() {
  square = makeSquare();
  HWND hwnd = farlook::testsupport::openPopup(windowProc, L"FarlookPointerOwner", nullptr, WS_EX_TOPMOST,
                                              L"pointer owner", kOwnerLeft, kOwnerTop, kWidth, kHeight);
  if (square == nullptr || hwnd == nullptr) return 1;
  SetForegroundWindow(hwnd);
  UpdateWindow(hwnd);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kOwnerReady);
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, kOwnerQuit);
  if (ready == nullptr || quit == nullptr) return 1;
  SetEvent(ready);
  while (MsgWaitForMultipleObjects(1, &quit, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) pump();
  DestroyWindow(hwnd);
  return 0;
}

// Pixels of the 32 x 32 square from (x, y) that differ between two pictures.
int changedNear(const RGBAImage& a, const RGBAImage& b, int x, int y) {
  int n = 0;
  for (int dy = 0; dy < 32; ++dy)
    for (int dx = 0; dx < 32; ++dx) n += bgrAt(a, x + dx, y + dy) != bgrAt(b, x + dx, y + dy);
  return n;
}

// The pointer over the other process's window.
void foreignCursor(farlook::platform::Desktop& desktop) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kOwnerReady);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, kOwnerQuit);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" owner";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  CHECK(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CHECK(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);
  const int px = kOwnerLeft + 50, py = kOwnerTop + 50;
  std::optional<CursorImage> cursor;
  std::optional<RGBAImage> frame;
  for (int attempt = 0; attempt < 100; ++attempt) {
    SetCursorPos(px, py);
    cursor = desktop.cursor();
    frame = desktop.captureFrame();
    if (cursor && cursor->Position.X == px && cursor->Position.Y == py && frame &&
        isBody(bgrAt(*frame, px + 8, py + 8)))
      break;
    Sleep(100);
  }
  CHECK(cursor.has_value());
  CHECK(frame.has_value());
  if (cursor && frame) {
    std::printf("the other process's pointer at %lld,%lld shape %llx\n", static_cast<long long>(cursor->Position.X),
                static_cast<long long>(cursor->Position.Y), static_cast<unsigned long long>(cursor->Shape));
    CHECK(cursor->Position.X == px && cursor->Position.Y == py);
    CHECK(isBody(bgrAt(*frame, px + 8, py + 8)));
    const RGBAImage drawn = farlook::platform::withCursor(*frame, *cursor);
    const int changed = changedNear(*frame, drawn, px - static_cast<int>(cursor->Hotspot.X),
                                    py - static_cast<int>(cursor->Hotspot.Y));
    std::printf("%d pixels changed where it is\n", changed);
    CHECK(changed >= 20);
    CHECK(changedNear(*frame, drawn, px + 60, py + 60) == 0);
  }
  SetEvent(quit);
  CHECK(WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(ready);
  CloseHandle(quit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "owner") return owner();
  square = makeSquare();
  CHECK(square != nullptr);
  HWND hwnd = farlook::testsupport::openPopup(windowProc, L"FarlookPointerTest", nullptr, WS_EX_TOPMOST, L"pointer",
                                              kLeft, kTop, kWidth, kHeight);
  CHECK(hwnd != nullptr);
  SetForegroundWindow(hwnd);
  UpdateWindow(hwnd);

  auto desktop = farlook::platform::systemDesktop();
  const int px = kLeft + 60, py = kTop + 40;
  std::optional<CursorImage> cursor;
  std::optional<RGBAImage> frame;
  for (int attempt = 0; attempt < 100; ++attempt) {
    SetCursorPos(px, py);
    SetCursor(square);
    pump();
    cursor = desktop->cursor();
    frame = desktop->captureFrame();
    if (cursor && cursor->Position.X == px && cursor->Position.Y == py &&
        cursor->Shape == reinterpret_cast<uintptr_t>(square) && frame && isBody(bgrAt(*frame, px + 8, py + 8)))
      break;
    Sleep(100);
  }
  CHECK(cursor.has_value());
  CHECK(frame.has_value());
  if (!cursor || !frame) return std::max(failures, 1);
  std::printf("pointer at %lld,%lld hotspot %lld,%lld size %lldx%lld shape %llx (square %p)\n",
              static_cast<long long>(cursor->Position.X), static_cast<long long>(cursor->Position.Y),
              static_cast<long long>(cursor->Hotspot.X), static_cast<long long>(cursor->Hotspot.Y),
              static_cast<long long>(cursor->Width), static_cast<long long>(cursor->Height),
              static_cast<unsigned long long>(cursor->Shape), static_cast<void*>(square));
  CHECK(cursor->Position.X == px && cursor->Position.Y == py);
  CHECK(cursor->Shape == reinterpret_cast<uintptr_t>(square));
  CHECK(cursor->Hotspot.X == 0 && cursor->Hotspot.Y == 0);
  CHECK(cursor->Width == GetSystemMetrics(SM_CXCURSOR));

  // The plain capture has no pointer (GDI leaves it out); the drawn one has
  // the square from the hotspot on, and nothing of the clear part.
  CHECK(isBody(bgrAt(*frame, px + 8, py + 8)));
  const RGBAImage drawn = farlook::platform::withCursor(*frame, *cursor);
  CHECK(drawn.Order == frame->Order);
  for (auto [dx, dy] : std::array<std::pair<int, int>, 4>{{{0, 0}, {15, 0}, {0, 15}, {15, 15}}}) {
    const auto p = bgrAt(drawn, px + dx, py + dy);
    if (!isBlack(p)) std::printf("(%d,%d) of the square: %02x%02x%02x\n", dx, dy, p[2], p[1], p[0]);
    CHECK(isBlack(p));
  }
  CHECK(isBody(bgrAt(drawn, px + 16, py + 8)));
  CHECK(isBody(bgrAt(drawn, px + 8, py + 16)));
  CHECK(isBody(bgrAt(drawn, px + 30, py + 30)));
  CHECK(isBody(bgrAt(drawn, px - 1, py - 1)));

  // The shape is drawn once per cursor: asked again, the same pixels.
  const auto again = desktop->cursor();
  CHECK(again && again->Pixels == cursor->Pixels);

  DestroyWindow(hwnd);
  DestroyCursor(square);
  foreignCursor(*desktop);
  std::printf("%d failed check(s)\n", failures);
  return std::min(failures, 100);
}
