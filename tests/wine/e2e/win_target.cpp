// The Windows test window of the end-to-end test under Wine: a topmost popup
// of one colour at a given place that prints, one line each on standard
// output, the input it receives:
//   ready
//   button left|right|middle X Y     (a press; screen coordinates)
//   wheel DELTA X Y
//   keydown VK / keyup VK            (hexadecimal virtual-key code)
//   char UNIT                        (hexadecimal UTF-16 code unit)
//   win_target X Y W H RRGGBB
// It runs until it is killed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

COLORREF colour = RGB(0, 0, 0);

void say(const char* fmt, long a, long b = 0, long c = 0) {
  std::printf(fmt, a, b, c);
  std::fflush(stdout);
}

void button(HWND hwnd, const char* which, LPARAM lp) {
  POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  ClientToScreen(hwnd, &p);
  std::printf("button %s %ld %ld\n", which, p.x, p.y);
  std::fflush(stdout);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HBRUSH brush = CreateSolidBrush(colour);
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(dc, &r, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      button(hwnd, "left", lp);
      return 0;
    case WM_RBUTTONDOWN:
      button(hwnd, "right", lp);
      return 0;
    case WM_MBUTTONDOWN:
      button(hwnd, "middle", lp);
      return 0;
    case WM_MOUSEWHEEL:
      // The position of a wheel message is already in screen coordinates.
      say("wheel %ld %ld %ld\n", GET_WHEEL_DELTA_WPARAM(wp), static_cast<short>(LOWORD(lp)),
          static_cast<short>(HIWORD(lp)));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      say("keydown %lx\n", static_cast<long>(wp));
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      say("keyup %lx\n", static_cast<long>(wp));
      return 0;
    case WM_CHAR:
      say("char %lx\n", static_cast<long>(wp));
      return 0;
    case WM_TIMER:
      // Keys go to the foreground window: take it back should anything else
      // have been given it.
      if (GetForegroundWindow() != hwnd) SetForegroundWindow(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: win_target X Y W H RRGGBB\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
  colour = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);

  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FarlookE2ETarget";
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"target", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
                              nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    std::fprintf(stderr, "win_target: no window\n");
    return 1;
  }
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  SetTimer(hwnd, 1, 200, nullptr);

  bool announced = false;
  const DWORD start = GetTickCount();
  MSG msg;
  for (;;) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!announced && GetForegroundWindow() == hwnd && GetTickCount() - start > 300) {
      announced = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}
