// The notice on Windows: a topmost tool window in the bottom-right corner of
// the primary monitor with a line of text and a button, made, changed and
// destroyed on a thread of its own that runs its message loop. show and hide
// post a message to a message-only window of that thread, which then brings
// the notice in line with the last count asked for: a message posted to a
// window reaches its procedure from any loop, also the system's modal one
// while the user drags the notice, which would drop a message posted to the
// thread alone. The window asks to be left out of screen
// captures (Windows 10 2004 and later honour it); closing it is refused, as
// only the button ends the sessions. "Send file..." opens the system's Open
// dialog on a thread of its own, so that the notice stays live meanwhile;
// the file buttons show only while they apply.
#ifdef _WIN32

#include <windows.h>

#include <commdlg.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
constexpr int kSendFileID = 5, kCancelTransferID = 6, kAcceptFileID = 7, kRefuseFileID = 8, kFileTextID = 9;
// Taller only while a file line and its buttons show.
constexpr int kWidth = 340, kHeight = 118, kFileHeight = 178, kMargin = 8;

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
  void onSendFile(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    sendFile_ = std::move(handler);
  }
  void onCancelTransfer(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    cancel_ = std::move(handler);
  }
  void onFileAnswer(std::function<void(bool)> handler) override {
    std::lock_guard lock(mu_);
    fileAnswer_ = std::move(handler);
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kReconcile && w(hwnd) == inbox_) {
      reconcile();
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
      std::function<void()> stop, allow, cancel;
      std::function<void(bool)> confirm, viewOnly, fileAnswer;
      {
        std::lock_guard lock(mu_);
        stop = handler_, allow = allow_, confirm = confirm_, viewOnly = viewOnly_;
        cancel = cancel_, fileAnswer = fileAnswer_;
      }
      // What the window shows is what the click meant.
      const int id = LOWORD(wParam);
      if (id == kButtonID && !shown_.Refusing && stop) stop();
      if (id == kButtonID && shown_.Refusing && allow) allow();
      if (id == kConfirmID && confirm) confirm(!shown_.Confirm);
      if (id == kViewOnlyID && viewOnly) viewOnly(!shown_.ViewOnly);
      if (id == kSendFileID && shown_.CanSendFile) pickFile();
      if (id == kCancelTransferID && !shown_.Transfer.empty() && cancel) cancel();
      if ((id == kAcceptFileID || id == kRefuseFileID) && !shown_.FileQuestion.empty() && fileAnswer)
        fileAnswer(id == kAcceptFileID);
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
      fileText_ = sendFileButton_ = cancelButton_ = acceptButton_ = refuseButton_ = 0;
      shown_ = NoticeView{};
      return;
    }
    if (window_ == 0) create(view);
    if (window_ == 0) return;
    if (noticeText(view) != noticeText(shown_)) p_.SetWindowTextW(text_, w(widen(noticeText(view)).c_str()));
    if (view.Refusing != shown_.Refusing)
      p_.SetWindowTextW(button_, w(widen(view.Refusing ? kAllowAgainLabel : kEndAllLabel).c_str()));
    if (view.Confirm != shown_.Confirm) p_.SetWindowTextW(confirmBox_, w(box(view.Confirm, kConfirmLabel).c_str()));
    if (view.ViewOnly != shown_.ViewOnly)
      p_.SetWindowTextW(viewOnlyBox_, w(box(view.ViewOnly, kViewOnlyLabel).c_str()));
    if (fileLine(view) != fileLine(shown_)) p_.SetWindowTextW(fileText_, w(widen(fileLine(view)).c_str()));
    showFileButtons(view);
    if (heightFor(view) != heightFor(shown_)) {
      const auto [x, y] = corner(heightFor(view));
      p_.SetWindowPos(window_, w(HWND_TOPMOST), windows::word(x), windows::word(y), kWidth,
                      windows::word(heightFor(view)), SWP_NOACTIVATE);
    }
    shown_ = view;
  }

  static int heightFor(const NoticeView& view) {
    return view.Transfer.empty() && view.FileQuestion.empty() ? kHeight : kFileHeight;
  }

  // The bottom-right corner of the primary monitor, for the height the view needs.
  static std::pair<int, int> corner(int height) {
    const int x = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CXSCREEN)) - kWidth - kMargin;
    const int y = static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CYSCREEN)) - height - kMargin;
    return {x < 0 ? 0 : x, y < 0 ? 0 : y};
  }

  static std::string fileLine(const NoticeView& view) {
    if (!view.FileQuestion.empty()) return view.FileQuestion;
    return view.Transfer;
  }

  void showFileButtons(const NoticeView& view) {
    p_.ShowWindow(sendFileButton_, view.CanSendFile ? SW_SHOWNOACTIVATE : SW_HIDE);
    p_.ShowWindow(cancelButton_, view.Transfer.empty() ? SW_HIDE : SW_SHOWNOACTIVATE);
    p_.ShowWindow(acceptButton_, view.FileQuestion.empty() ? SW_HIDE : SW_SHOWNOACTIVATE);
    p_.ShowWindow(refuseButton_, view.FileQuestion.empty() ? SW_HIDE : SW_SHOWNOACTIVATE);
  }

  // The system's Open dialog, on a thread of its own: it runs a modal loop
  // of its own until the person chooses, and the notice must stay live
  // meanwhile. One at a time.
  void pickFile() {
    if (picking_.exchange(true)) return;
    std::thread([this] {
      std::wstring file(32768, L'\0');
      const std::wstring title = widen(kSendFileTitle);
      OPENFILENAMEW ofn{};
      ofn.lStructSize = sizeof ofn;
      ofn.lpstrFilter = L"All files\0*.*\0";
      ofn.lpstrFile = file.data();
      ofn.nMaxFile = static_cast<DWORD>(file.size());
      ofn.lpstrTitle = title.c_str();
      ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
      const bool chosen = p_.GetOpenFileNameW(w(&ofn)) != 0;
      picking_ = false;
      if (!chosen) return;
      const std::string path = windows::narrow(file.c_str(), wcslen(file.c_str()));
      std::function<void(const std::string&)> send;
      {
        std::lock_guard lock(mu_);
        send = sendFile_;
      }
      if (send && !path.empty()) send(path);
    }).detach();
  }

  void create(const NoticeView& view) {
    const Word instance = w(GetModuleHandleW(nullptr));
    const auto [x, y] = corner(heightFor(view));
    const std::wstring title = widen(kNoticeTitle);
    window_ = p_.CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, w(kClassName), w(title.c_str()),
                                 WS_POPUP | WS_CAPTION | WS_BORDER, windows::word(x), windows::word(y), kWidth,
                                 windows::word(heightFor(view)), 0, 0, instance, 0);
    if (window_ == 0) return;
    text_ = p_.CreateWindowExW(0, w(L"STATIC"), w(widen(noticeText(view)).c_str()), WS_CHILD | WS_VISIBLE, 10, 8,
                               kWidth - 24, 20, window_, kTextID, instance, 0);
    // The main button first: it is the window's first Button child.
    button_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(view.Refusing ? kAllowAgainLabel : kEndAllLabel).c_str()),
                                 WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 58, 170, 26, window_, kButtonID, instance,
                                 0);
    confirmBox_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(box(view.Confirm, kConfirmLabel).c_str()),
                                     WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 30, 120, 24, window_, kConfirmID,
                                     instance, 0);
    viewOnlyBox_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(box(view.ViewOnly, kViewOnlyLabel).c_str()),
                                      WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 136, 30, 120, 24, window_, kViewOnlyID,
                                      instance, 0);
    sendFileButton_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(kSendFileLabel).c_str()), WS_CHILD | BS_PUSHBUTTON,
                                         190, 58, 130, 26, window_, kSendFileID, instance, 0);
    fileText_ = p_.CreateWindowExW(0, w(L"STATIC"), w(widen(fileLine(view)).c_str()), WS_CHILD | WS_VISIBLE, 10, 90,
                                   kWidth - 24, 20, window_, kFileTextID, instance, 0);
    cancelButton_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(kCancelTransferLabel).c_str()),
                                       WS_CHILD | BS_PUSHBUTTON, 10, 114, 130, 26, window_, kCancelTransferID, instance,
                                       0);
    acceptButton_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(kAcceptFileLabel).c_str()), WS_CHILD | BS_PUSHBUTTON,
                                       146, 114, 85, 26, window_, kAcceptFileID, instance, 0);
    refuseButton_ = p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(kRefuseFileLabel).c_str()), WS_CHILD | BS_PUSHBUTTON,
                                       236, 114, 85, 26, window_, kRefuseFileID, instance, 0);
    showFileButtons(view);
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
  std::function<void()> handler_, allow_, cancel_;
  std::function<void(bool)> confirm_, viewOnly_, fileAnswer_;
  std::function<void(const std::string&)> sendFile_;
  std::atomic<bool> picking_{false};
  // The notice thread's own.
  Word window_ = 0, text_ = 0, button_ = 0, confirmBox_ = 0, viewOnlyBox_ = 0;
  Word fileText_ = 0, sendFileButton_ = 0, cancelButton_ = 0, acceptButton_ = 0, refuseButton_ = 0;
  NoticeView shown_;
};

}  // namespace

std::shared_ptr<Notice> systemNotice() {
  // Never destroyed: its thread serves the process to its end and must not
  // find the object gone while the process exits.
  static const auto* notice = new std::shared_ptr<Notice>(
      std::make_shared<WindowsNotice>(windows::systemWindowProcs()));
  return *notice;
}

}  // namespace farlook::platform

#endif  // _WIN32
