#pragma once
// The Windows procedures of user32.dll and gdi32.dll that capture, input, the
// clipboard and the notice window call, held in one table of function pointers. Every argument and result is
// a machine word, so the same table type serves the real, lazily bound
// procedures on Windows and a recording fake in tests on any system.
#include <cstdint>

// x64 has one calling convention; 32-bit Windows procedures are __stdcall.
#if defined(_WIN32) && !defined(_WIN64)
#define FARLOOK_WINAPI __stdcall
#else
#define FARLOOK_WINAPI
#endif

namespace farlook::platform::windows {

using Word = uintptr_t;

// A signed value as the machine word Windows receives it (sign-extended).
inline Word word(int64_t v) { return static_cast<Word>(static_cast<intptr_t>(v)); }

struct ProcTable {
  // user32.dll
  Word(FARLOOK_WINAPI* GetSystemMetrics)(Word nIndex);
  Word(FARLOOK_WINAPI* GetDC)(Word hWnd);
  Word(FARLOOK_WINAPI* ReleaseDC)(Word hWnd, Word hDC);
  Word(FARLOOK_WINAPI* SetCursorPos)(Word x, Word y);
  Word(FARLOOK_WINAPI* mouse_event)(Word dwFlags, Word dx, Word dy, Word dwData, Word dwExtraInfo);
  Word(FARLOOK_WINAPI* keybd_event)(Word bVk, Word bScan, Word dwFlags, Word dwExtraInfo);
  Word(FARLOOK_WINAPI* SendInput)(Word cInputs, Word pInputs, Word cbSize);
  Word(FARLOOK_WINAPI* GetCursorInfo)(Word pci);
  Word(FARLOOK_WINAPI* GetIconInfo)(Word hIcon, Word piconinfo);
  Word(FARLOOK_WINAPI* DrawIconEx)(Word hdc, Word x, Word y, Word hIcon, Word cx, Word cy, Word step, Word hbrFlicker,
                                   Word flags);
  Word(FARLOOK_WINAPI* LoadCursorW)(Word hInstance, Word lpCursorName);
  Word(FARLOOK_WINAPI* EnumDisplayMonitors)(Word hdc, Word lprcClip, Word lpfnEnum, Word dwData);
  Word(FARLOOK_WINAPI* GetMonitorInfoW)(Word hMonitor, Word lpmi);
  // gdi32.dll
  Word(FARLOOK_WINAPI* CreateCompatibleDC)(Word hdc);
  Word(FARLOOK_WINAPI* CreateCompatibleBitmap)(Word hdc, Word cx, Word cy);
  Word(FARLOOK_WINAPI* SelectObject)(Word hdc, Word h);
  Word(FARLOOK_WINAPI* BitBlt)(Word hdc, Word x, Word y, Word cx, Word cy, Word hdcSrc, Word x1, Word y1, Word rop);
  Word(FARLOOK_WINAPI* GetDIBits)(Word hdc, Word hbm, Word start, Word cLines, Word lpvBits, Word lpbmi, Word usage);
  Word(FARLOOK_WINAPI* DeleteObject)(Word ho);
  Word(FARLOOK_WINAPI* DeleteDC)(Word hdc);
  Word(FARLOOK_WINAPI* PatBlt)(Word hdc, Word x, Word y, Word w, Word h, Word rop);
};

// The user32.dll procedures of the windows the layer makes itself (the
// notice, the clipboard's owner) and of the clipboard, and the common file
// dialog: a table apart, as no fake stands in for them.
struct WindowProcTable {
  // windows of their own, and their message loops
  Word(FARLOOK_WINAPI* RegisterClassExW)(Word lpwcx);
  Word(FARLOOK_WINAPI* CreateWindowExW)(Word dwExStyle, Word lpClassName, Word lpWindowName, Word dwStyle, Word x,
                                        Word y, Word nWidth, Word nHeight, Word hWndParent, Word hMenu, Word hInstance,
                                        Word lpParam);
  Word(FARLOOK_WINAPI* DestroyWindow)(Word hWnd);
  Word(FARLOOK_WINAPI* DefWindowProcW)(Word hWnd, Word msg, Word wParam, Word lParam);
  Word(FARLOOK_WINAPI* ShowWindow)(Word hWnd, Word nCmdShow);
  Word(FARLOOK_WINAPI* SetWindowTextW)(Word hWnd, Word lpString);
  Word(FARLOOK_WINAPI* SetWindowDisplayAffinity)(Word hWnd, Word dwAffinity);
  Word(FARLOOK_WINAPI* GetMessageW)(Word lpMsg, Word hWnd, Word wMsgFilterMin, Word wMsgFilterMax);
  Word(FARLOOK_WINAPI* TranslateMessage)(Word lpMsg);
  Word(FARLOOK_WINAPI* DispatchMessageW)(Word lpMsg);
  Word(FARLOOK_WINAPI* PostMessageW)(Word hWnd, Word msg, Word wParam, Word lParam);
  Word(FARLOOK_WINAPI* SetTimer)(Word hWnd, Word nIDEvent, Word uElapse, Word lpTimerFunc);
  Word(FARLOOK_WINAPI* SetWindowPos)(Word hWnd, Word hWndInsertAfter, Word x, Word y, Word cx, Word cy, Word uFlags);
  // the clipboard
  Word(FARLOOK_WINAPI* OpenClipboard)(Word hWndNewOwner);
  Word(FARLOOK_WINAPI* CloseClipboard)();
  Word(FARLOOK_WINAPI* EmptyClipboard)();
  Word(FARLOOK_WINAPI* SetClipboardData)(Word uFormat, Word hMem);
  Word(FARLOOK_WINAPI* GetClipboardData)(Word uFormat);
  Word(FARLOOK_WINAPI* IsClipboardFormatAvailable)(Word format);
  Word(FARLOOK_WINAPI* GetClipboardSequenceNumber)();
  // comdlg32.dll: the Open dialog of the notice's "Send file..."
  Word(FARLOOK_WINAPI* GetOpenFileNameW)(Word lpofn);
};

// The procedures of this Windows system, each library loaded and each address
// looked up on first use. Defined on Windows only. A library or procedure
// that cannot be found makes its calls yield 0, as a failed call would.
const ProcTable& systemProcs();
const WindowProcTable& systemWindowProcs();

}  // namespace farlook::platform::windows
