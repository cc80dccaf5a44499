#pragma once
// The thread of a window of ours (the notice, the prompt): its class, a
// message-only window that other threads post to, and its message loop.
#ifdef _WIN32

#include <windows.h>

#include <functional>

#include "platform/windows/procs.h"
#include "platform/windows/wide_text.h"

namespace farlook::platform::windows {

// Registers className with proc, makes a message-only window of that class
// and hands it to ready (0 when it could not be made), then runs this
// thread's message loop until it ends.
inline void runWindowThread(const WindowProcTable& p, const wchar_t* className, WNDPROC proc,
                            const std::function<void(Word inbox)>& ready) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = className;
  p.RegisterClassExW(asWord(&cls));
  const Word inbox = p.CreateWindowExW(0, asWord(className), asWord(L""), 0, 0, 0, 0, 0, asWord(HWND_MESSAGE), 0,
                                       asWord(cls.hInstance), 0);
  ready(inbox);
  if (inbox == 0) return;
  MSG msg{};
  while (static_cast<int>(p.GetMessageW(asWord(&msg), 0, 0, 0)) > 0) {
    p.TranslateMessage(asWord(&msg));
    p.DispatchMessageW(asWord(&msg));
  }
}

}  // namespace farlook::platform::windows

#endif
