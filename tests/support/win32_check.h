// For the Wine test programs: checks that count failures instead of
// stopping, and the message pump of a test window. Include after
// <windows.h>, which comes after the project's headers.
#pragma once

#include <windows.h>

#include <cstdio>

namespace farlook::testsupport {

// How many CHECKs have failed so far.
inline int failures = 0;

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
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++::farlook::testsupport::failures;                                      \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);              \
    }                                                                          \
  } while (0)
