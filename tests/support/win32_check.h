// For the Wine test programs: checks that count failures instead of
// stopping, and the test window's class, window and message pump. Include after
// <windows.h>, which comes after the project's headers.
#pragma once

#include <windows.h>

#include <cstdio>

namespace farlook::testsupport {

// How many CHECKs have failed so far.
inline int failures = 0;

// Registers a window class of proc named className (background: nullptr
// paints none) and opens a visible popup window of it at (x, y), w x h.
inline HWND openPopup(WNDPROC proc, const wchar_t* className, HBRUSH background, DWORD exStyle, const wchar_t* title,
                      int x, int y, int w, int h) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  wc.hbrBackground = background;
  RegisterClassW(&wc);
  return CreateWindowExW(exStyle, wc.lpszClassName, title, WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

// Handles every message waiting for this thread's windows.
inline void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace farlook::testsupport

// Prints a failed condition with its place and counts it in failures.
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      ++::farlook::testsupport::failures;                         \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                             \
  } while (0)
