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
#include "platform/windows/window_thread.h"
#include "platform/windows/wide_text.h"

namespace farlook::platform {
namespace {

using windows::widen;
using windows::Word;
constexpr auto w = windows::asWord;

constexpr wchar_t kClassName[] = L"FarlookNotice";
constexpr UINT kReconcile = WM_APP + 1;
constexpr int kButtonID = 1;  // End all sessions, or Allow controllers again after it
constexpr int kTextID = 2;
constexpr int kConfirmID = 3, kViewOnlyID = 4;  // the switches, shown as [x] or [ ]
constexpr int kWidth = 300, kHeight = 118, kMargin = 8;

std::wstring box(bool on, const char* label) { return widen(std::string(on ? "[x] " : "[ ] ") + label); }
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

  void show(size_t count) override {
    NoticeView view;
    {
      std::lock_guard lock(mu_);
      view = wanted_;
    }
    view.Controllers = count;
    update(view);
  }
  void hide() override { update(NoticeView{}); }

  void update(const NoticeView& view) override {
    Word inbox = 0;
    {
      std::lock_guard lock(mu_);
      wanted_ = view;
      inbox = inbox_;
    }
    if (inbox != 0) p_.PostMessageW(inbox, kReconcile, 0, 0);
  }

  void onStop(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void onAllowAgain(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    allow_ = std::move(handler);
  }
  void onConfirm(std::function<void(bool)> handler) override {
    std::lock_guard lock(mu_);
    confirm_ = std::move(handler);
  }
  void onViewOnly(std::function<void(bool)> handler) override {
    std::lock_guard lock(mu_);
    viewOnly_ = std::move(handler);
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kReconcile && w(hwnd) == inbox_) {
      reconcile();
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
      std::function<void()> stop, allow;
      std::function<void(bool)> confirm, viewOnly;
      {
        std::lock_guard lock(mu_);
        stop = handler_, allow = allow_, confirm = confirm_, viewOnly = viewOnly_;
      }
      // What the window shows is what the click meant.
      const int id = LOWORD(wParam);
      if (id == kButtonID && !shown_.Refusing && stop) stop();
      if (id == kButtonID && shown_.Refusing && allow) allow();
      if (id == kConfirmID && confirm) confirm(!shown_.Confirm);
      if (id == kViewOnlyID && viewOnly) viewOnly(!shown_.ViewOnly);
      return 0;
    }
    if (msg == WM_CLOSE) return 0;
    return static_cast<LRESULT>(p_.DefWindowProcW(w(hwnd), msg, wParam, static_cast<Word>(lParam)));
  }

 private:
  void run() {
    current = this;
    windows::runWindowThread(
        p_, kClassName,
        [](HWND hwnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
          return current != nullptr ? current->proc(hwnd, m, wp, lp) : 0;
        },
        [this](Word inbox) {
          {
            std::lock_guard lock(mu_);
            inbox_ = inbox;
            ready_ = true;
          }
          cv_.notify_all();
        });
  }

  void reconcile() {
    NoticeView view;
    {
      std::lock_guard lock(mu_);
      view = wanted_;
    }
    if (view.Controllers == 0 && !view.Refusing) {
      if (window_ != 0) p_.DestroyWindow(window_);
      window_ = text_ = button_ = confirmBox_ = viewOnlyBox_ = 0;
      shown_ = NoticeView{};
      return;
    }
    if (window_ == 0) create(view);
    if (window_ == 0) return;
    if (noticeText(view) != noticeText(shown_)) p_.SetWindowTextW(text_, w(widen(noticeText(view)).c_str()));
    if (view.Refusing != shown_.Refusing)
      p_.SetWindowTextW(button_, w(widen(view.Refusing ? kAllowAgainLabel : kEndAllLabel).c_str()));
    if (view.Confirm != shown_.Confirm) p_.SetWindowTextW(confirmBox_, w(box(view.Confirm, kConfirmLabel).c_str()));
    if (view.ViewOnly != shown_.ViewOnly) p_.SetWindowTextW(viewOnlyBox_, w(box(view.ViewOnly, kViewOnlyLabel).c_str()));
    shown_ = view;
  }

  void create(const NoticeView& view) {
    const Word instance = w(GetModuleHandleW(nullptr));
    const int x = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CXSCREEN)) - kWidth - kMargin;
    const int y = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CYSCREEN)) - kHeight - kMargin;
    const std::wstring title = widen(kNoticeTitle);
    window_ = p_.CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, w(kClassName), w(title.c_str()),
                                 WS_POPUP | WS_CAPTION | WS_BORDER, windows::word(x < 0 ? 0 : x),
                                 windows::word(y < 0 ? 0 : y), kWidth, kHeight, 0, 0, instance, 0);
    if (window_ == 0) return;
    text_ = p_.CreateWindowExW(0, w(L"STATIC"), w(widen(noticeText(view)).c_str()), WS_CHILD | WS_VISIBLE, 10,
                               8, kWidth - 24, 20, window_, kTextID, instance, 0);
    // The main button first: it is the window's first Button child.
    button_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(view.Refusing ? kAllowAgainLabel : kEndAllLabel).c_str()),
                                 WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 58, 170, 26, window_, kButtonID, instance, 0);
    confirmBox_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(box(view.Confirm, kConfirmLabel).c_str()),
                                      WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 30, 120, 24, window_, kConfirmID,
                                      instance, 0);
    viewOnlyBox_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(box(view.ViewOnly, kViewOnlyLabel).c_str()),
                                       WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 136, 30, 120, 24, window_, kViewOnlyID,
                                       instance, 0);
    p_.SetWindowDisplayAffinity(window_, kExcludeFromCapture);
    p_.ShowWindow(window_, SW_SHOWNOACTIVATE);
    shown_ = view;
  }

  const windows::WindowProcTable& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  // Made before ready_ is set and never destroyed: show and hide post to it.
  Word inbox_ = 0;
  NoticeView wanted_;
  std::function<void()> handler_, allow_;
  std::function<void(bool)> confirm_, viewOnly_;
  // The notice thread's own.
  Word window_ = 0, text_ = 0, button_ = 0, confirmBox_ = 0, viewOnlyBox_ = 0;
  NoticeView shown_;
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
