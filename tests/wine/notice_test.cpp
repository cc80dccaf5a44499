// Under Wine on Xvfb: the notice window through the Windows layer. It is found
// by its title once shown, is a topmost tool window, shows the count it is
// given, its button (BM_CLICK) calls the stop handler, closing it is refused,
// and it goes when hidden. While the window is being moved (the system's
// modal move loop runs on the notice's thread) a new count and a hide still
// reach it. Prints each failed check and exits with the number of failures.
#include "platform/notice.h"

#include <windows.h>

#include "support/win32_check.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using farlook::testsupport::failures;
using Clock = std::chrono::steady_clock;

const std::wstring kTitle(std::begin(farlook::platform::kNoticeTitle), std::end(farlook::platform::kNoticeTitle) - 1);

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::wstring textOf(HWND hwnd) {
  wchar_t buf[256] = {};
  GetWindowTextW(hwnd, buf, 256);
  return buf;
}

HWND shownNotice() {
  HWND hwnd = nullptr;
  within(std::chrono::seconds(5), [&] {
    hwnd = FindWindowW(nullptr, kTitle.c_str());
    return hwnd != nullptr && IsWindowVisible(hwnd) && FindWindowExW(hwnd, nullptr, L"Static", nullptr) != nullptr;
  });
  return hwnd;
}

bool inMoveLoop(DWORD thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(thread, &info) != 0 && (info.flags & GUI_INMOVESIZE) != 0;
}

// Starts the keyboard move of hwnd, as its system menu's Move does, on the
// window's own thread; true once that thread is inside the move loop.
bool startMove(HWND hwnd, DWORD thread) {
  PostMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
  return within(std::chrono::seconds(5), [&] { return inMoveLoop(thread); });
}

}  // namespace

int main() {
  const auto notice = farlook::platform::systemNotice();
  std::atomic<int> stops{0};
  notice->onStop([&] { ++stops; });
  CHECK(FindWindowW(nullptr, kTitle.c_str()) == nullptr);

  notice->show(1);
  HWND hwnd = nullptr;
  CHECK(within(std::chrono::seconds(5), [&] {
    hwnd = FindWindowW(nullptr, kTitle.c_str());
    return hwnd != nullptr && IsWindowVisible(hwnd);
  }));
  if (hwnd == nullptr) return failures;
  const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  CHECK((ex & WS_EX_TOPMOST) != 0);
  CHECK((ex & WS_EX_TOOLWINDOW) != 0);
  // In the primary monitor's bottom-right corner, and small.
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  CHECK(r.right <= sw && r.bottom <= sh && r.left > sw / 2 && r.top > sh / 2);
  CHECK(r.right - r.left <= 400 && r.bottom - r.top <= 120);

  HWND text = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
  HWND button = FindWindowExW(hwnd, nullptr, L"Button", nullptr);
  CHECK(text != nullptr);
  CHECK(button != nullptr);
  CHECK(textOf(text) == L"Controlled remotely by 1 controller");
  CHECK(textOf(button) == L"End all sessions");

  notice->show(2);
  CHECK(within(std::chrono::seconds(5), [&] { return textOf(text) == L"Controlled remotely by 2 controllers"; }));
  CHECK(FindWindowW(nullptr, kTitle.c_str()) == hwnd);  // the same window, updated

  SendMessageW(button, BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return stops.load() == 1; }));

  // Only the button ends the sessions: closing the window does nothing.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  CHECK(IsWindow(hwnd) && IsWindowVisible(hwnd));

  const DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));
  CHECK(stops.load() == 1);

  // Shown again after a hide: a new window.
  notice->show(1);
  hwnd = shownNotice();
  CHECK(hwnd != nullptr);
  if (hwnd == nullptr) return failures;
  text = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
  CHECK(textOf(text) == L"Controlled remotely by 1 controller");

  // A count that changes during a move shows during the move.
  CHECK(startMove(hwnd, thread));
  notice->show(3);
  CHECK(within(std::chrono::seconds(5), [&] { return textOf(text) == L"Controlled remotely by 3 controllers"; }));
  CHECK(inMoveLoop(thread));
  PostMessageW(hwnd, WM_KEYDOWN, VK_RETURN, 0);  // ends the move
  CHECK(within(std::chrono::seconds(5), [&] { return !inMoveLoop(thread); }));
  CHECK(textOf(text) == L"Controlled remotely by 3 controllers");

  // A hide during a move takes the window away, and the move ends with it.
  CHECK(startMove(hwnd, thread));
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));
  CHECK(within(std::chrono::seconds(5), [&] { return !inMoveLoop(thread); }));
  CHECK(stops.load() == 1);
  if (failures == 0) std::printf("notice: ok\n");
  return failures;
}
