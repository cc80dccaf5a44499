// The notice on Windows: a topmost tool window in the bottom-right corner of
// the primary monitor with a line of text and a button, made, changed and
// destroyed on a thread of its own that runs its message loop. show and hide
// post a message to a message-only window of that thread, which then brings
// the notice in line with the last count asked for: a message posted to a
// window reaches its procedure from any loop, also the system's modal one
// while the user drags the notice, which would drop a message posted to the
// thread alone. The window asks to be left out of screen
// captures (Windows 10 2004 and later honour it); closing it is refused, as
// only the button ends the sessions.
#ifdef _WIN32

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notice.h"
#include "platform/windows/procs.h"
#include "platform/windows/wide_text.h"

namespace farlook::platform {
namespace {

using windows::widen;
using windows::Word;
constexpr auto w = windows::asWord;

constexpr wchar_t kClassName[] = L"FarlookNotice";
constexpr UINT kReconcile = WM_APP + 1;
constexpr int kButtonID = 1;
constexpr int kTextID = 2;
constexpr int kWidth = 300, kHeight = 96, kMargin = 8;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE

class WindowsNotice;
// The window procedure runs on the notice's thread only.
thread_local WindowsNotice* current = nullptr;

class WindowsNotice final : public Notice {
 public:
  explicit WindowsNotice(const windows::WindowProcTable& procs) : p_(procs) {
    std::thread([this] { run(); }).detach();  // serves the process to its end
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }

  void show(size_t count) override { want(count); }
  void hide() override { want(0); }

  void onStop(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kReconcile && w(hwnd) == inbox_) {
      reconcile();
      return 0;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == kButtonID && HIWORD(wParam) == BN_CLICKED) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
      }
      if (handler) handler();
      return 0;
    }
    if (msg == WM_CLOSE) return 0;
    return static_cast<LRESULT>(p_.DefWindowProcW(w(hwnd), msg, wParam, static_cast<Word>(lParam)));
  }

 private:
  void want(size_t count) {
    Word inbox = 0;
    {
      std::lock_guard lock(mu_);
      wanted_ = count;
      inbox = inbox_;
    }
    if (inbox != 0) p_.PostMessageW(inbox, kReconcile, 0, 0);
  }

  void run() {
    current = this;
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = [](HWND hwnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      return current != nullptr ? current->proc(hwnd, m, wp, lp) : 0;
    };
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kClassName;
    p_.RegisterClassExW(w(&cls));
    const Word inbox = p_.CreateWindowExW(0, w(kClassName), w(L""), 0, 0, 0, 0, 0, w(HWND_MESSAGE), 0,
                                          w(cls.hInstance), 0);
    {
      std::lock_guard lock(mu_);
      inbox_ = inbox;
      ready_ = true;
    }
    cv_.notify_all();
    if (inbox == 0) return;
    MSG msg{};
    while (static_cast<int>(p_.GetMessageW(w(&msg), 0, 0, 0)) > 0) {
      p_.TranslateMessage(w(&msg));
      p_.DispatchMessageW(w(&msg));
    }
  }

  void reconcile() {
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      count = wanted_;
    }
    if (count == 0) {
      if (window_ != 0) p_.DestroyWindow(window_);
      window_ = text_ = 0;
      shown_ = 0;
      return;
    }
    if (window_ == 0) create(count);
    if (window_ != 0 && count != shown_) {
      p_.SetWindowTextW(text_, w(widen(noticeText(count)).c_str()));
      shown_ = count;
    }
  }

  void create(size_t count) {
    const Word instance = w(GetModuleHandleW(nullptr));
    const int x = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CXSCREEN)) - kWidth - kMargin;
    const int y = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CYSCREEN)) - kHeight - kMargin;
    const std::wstring title = widen(kNoticeTitle);
    window_ = p_.CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, w(kClassName), w(title.c_str()),
                                 WS_POPUP | WS_CAPTION | WS_BORDER, windows::word(x < 0 ? 0 : x),
                                 windows::word(y < 0 ? 0 : y), kWidth, kHeight, 0, 0, instance, 0);
    if (window_ == 0) return;
    text_ = p_.CreateWindowExW(0, w(L"STATIC"), w(widen(noticeText(count)).c_str()), WS_CHILD | WS_VISIBLE, 10,
                               8, kWidth - 24, 20, window_, kTextID, instance, 0);
    p_.CreateWindowExW(0, w(L"BUTTON"), w(L"End all sessions"), WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 34,
                       140, 26, window_, kButtonID, instance, 0);
    p_.SetWindowDisplayAffinity(window_, kExcludeFromCapture);
    p_.ShowWindow(window_, SW_SHOWNOACTIVATE);
    shown_ = count;
  }

  const windows::WindowProcTable& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  // Made before ready_ is set and never destroyed: show and hide post to it.
  Word inbox_ = 0;
  size_t wanted_ = 0;
  std::function<void()> handler_;
  // The notice thread's own.
  Word window_ = 0, text_ = 0;
  size_t shown_ = 0;
};

}  // namespace

std::shared_ptr<Notice> systemNotice() {
  // Never destroyed: its thread serves the process to its end and must not
  // find the object gone while the process exits.
  static const auto* notice = new std::shared_ptr<Notice>(std::make_shared<WindowsNotice>(windows::systemWindowProcs()));
  return *notice;
}

}  // namespace farlook::platform

#endif  // _WIN32
