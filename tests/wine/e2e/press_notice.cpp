// For the end-to-end test under Wine: finds farlook-host's notice window by
// its title, prints its line of text, presses its End all sessions button,
// waits for the button to offer to allow controllers again, presses that and
// waits for the window to go. Output, one line each:
//   notice TEXT
//   allow-again TEXT
//   gone
// Exits with 1 when no notice shows within 30 s, 2 when it stays 15 s after
// the presses, 3 when the button does not change.
#include "platform/notice.h"

#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  const std::string title = farlook::platform::kNoticeTitle;
  const std::wstring wide(title.begin(), title.end());  // ASCII
  HWND notice = nullptr;
  for (int i = 0; i < 1500 && notice == nullptr; ++i) {
    notice = FindWindowW(nullptr, wide.c_str());
    if (notice == nullptr) Sleep(20);
  }
  if (notice == nullptr) return 1;
  // The window is made first and its children just after.
  HWND text = nullptr, button = nullptr;
  for (int i = 0; i < 250 && (text == nullptr || button == nullptr); ++i) {
    text = FindWindowExW(notice, nullptr, L"Static", nullptr);
    button = FindWindowExW(notice, nullptr, L"Button", nullptr);
    if (text == nullptr || button == nullptr) Sleep(20);
  }
  char line[256] = {};
  GetWindowTextA(text, line, sizeof line);
  std::printf("notice %s\n", line);
  std::fflush(stdout);
  SendMessageW(button, BM_CLICK, 0, 0);
  // The end sticks: the notice stays and offers to let controllers in again.
  bool offered = false;
  for (int i = 0; i < 750 && !offered; ++i) {
    GetWindowTextA(button, line, sizeof line);
    offered = std::string(line) == farlook::platform::kAllowAgainLabel;
    if (!offered) Sleep(20);
  }
  if (!offered) return 3;
  GetWindowTextA(text, line, sizeof line);
  std::printf("allow-again %s\n", line);
  std::fflush(stdout);
  SendMessageW(button, BM_CLICK, 0, 0);
  for (int i = 0; i < 750; ++i) {
    if (!IsWindow(notice)) {
      std::printf("gone\n");
      std::fflush(stdout);
      return 0;
    }
    Sleep(20);
  }
  return 2;
}
