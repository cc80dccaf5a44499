// For the file test under Wine: sends a file from the desk as a person would.
// Finds farlook-host's notice by its title, clicks its "Send file..." button
// once it shows, waits for the system's Open dialog that the click opens
// (found by the title the host gives it), types PATH into the dialog's file
// name box with WM_SETTEXT and presses its Open button (IDOK), as a click
// would. Output, one line each:
//   dialog CLASS        the dialog showed (its window class)
//   chosen              the name was given and Open pressed
// Exits with 1 when no notice or no Send file button shows within 30 s, 2
// when no dialog opens within 30 s, 3 when the dialog has no file name box,
// 4 when the dialog stays open 15 s after Open.
//   send_file.exe PATH
#include "platform/notice.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring ascii(const char* s) {
  const std::string n(s);
  return std::wstring(n.begin(), n.end());
}

template <class F>
HWND waitFor(F find, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (HWND h = find()) return h;
    Sleep(20);
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 5;
  const std::wstring noticeTitle = ascii(farlook::platform::kNoticeTitle);
  const std::wstring sendLabel = ascii(farlook::platform::kSendFileLabel);
  const std::wstring dialogTitle = ascii(farlook::platform::kSendFileTitle);
  const HWND button = waitFor(
      [&]() -> HWND {
        HWND notice = FindWindowW(nullptr, noticeTitle.c_str());
        HWND b = notice != nullptr ? FindWindowExW(notice, nullptr, L"Button", sendLabel.c_str()) : nullptr;
        return b != nullptr && IsWindowVisible(b) ? b : nullptr;
      },
      1500);
  if (button == nullptr) return 1;
  SendMessageW(button, BM_CLICK, 0, 0);
  const HWND dialog = waitFor([&] { return FindWindowW(nullptr, dialogTitle.c_str()); }, 1500);
  if (dialog == nullptr) return 2;
  char cls[64] = {};
  GetClassNameA(dialog, cls, sizeof cls);
  std::printf("dialog %s\n", cls);
  std::fflush(stdout);
  // The file name box: an edit in the Explorer-style dialog's combo box
  // (cmb13), or the edit edt1 of the dialog's own template.
  HWND name = nullptr;
  for (int i = 0; i < 250 && name == nullptr; ++i) {
    name = GetDlgItem(dialog, 0x47c);                       // cmb13
    if (name == nullptr) name = GetDlgItem(dialog, 0x480);  // edt1
    if (name == nullptr) Sleep(20);
  }
  if (name == nullptr) return 3;
  SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[1]));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  for (int i = 0; i < 750; ++i) {
    if (!IsWindow(dialog)) {
      std::printf("chosen\n");
      std::fflush(stdout);
      return 0;
    }
    Sleep(20);
  }
  return 4;
}
