// The prompt on Windows: a topmost window in the middle of the primary
// monitor with the question and three buttons, made, changed and destroyed
// on a thread of its own that runs its message loop. ask and hide post to a
// message-only window of that thread (as the notice does, so that a change
// also reaches it while the user drags the window). Closing it is refused:
// only a button answers. It asks to be left out of screen captures.
#ifdef _WIN32

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/prompt.h"
#include "platform/windows/procs.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/wide_text.h"

namespace farlook::platform {
namespace {

using windows::widen;
using windows::Word;
constexpr auto w = windows::asWord;

constexpr wchar_t kClassName[] = L"FarlookPrompt";
constexpr UINT kReconcile = WM_APP + 1;
constexpr int kAllowID = 1, kViewOnlyID = 2, kDenyID = 3, kTextID = 4;
constexpr int kWidth = 380, kHeight = 130;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE

class WindowsPrompt;
thread_local WindowsPrompt* current = nullptr;

// Static controls break lines at CR LF.
std::wstring lines(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(text)) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

class WindowsPrompt final : public Prompt {
 public:
  explicit WindowsPrompt(const windows::WindowProcTable& procs) : p_(procs) {
    std::thread([this] { run(); }).detach();  // serves the process to its end
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }

  void ask(uint64_t ticket, const std::string& text) override { want(ticket, text); }
  void hide() override { want(0, {}); }
  void onAnswer(std::function<void(uint64_t, PromptAnswer)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kReconcile && w(hwnd) == inbox_) {
      reconcile();
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) >= kAllowID && LOWORD(wParam) <= kDenyID) {
      const PromptAnswer answer = LOWORD(wParam) == kAllowID  ? PromptAnswer::Allow
                                  : LOWORD(wParam) == kDenyID ? PromptAnswer::Deny
                                                              : PromptAnswer::ViewOnly;
      std::function<void(uint64_t, PromptAnswer)> handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
        if (wanted_ == shown_) wanted_ = 0;  // answered: gone until the next ask
      }
      const uint64_t ticket = shown_;
      destroy();
      if (handler) handler(ticket, answer);
      return 0;
    }
    if (msg == WM_CLOSE) return 0;
    return static_cast<LRESULT>(p_.DefWindowProcW(w(hwnd), msg, wParam, static_cast<Word>(lParam)));
  }

 private:
  void want(uint64_t ticket, const std::string& text) {
    Word inbox = 0;
    {
      std::lock_guard lock(mu_);
      wanted_ = ticket;
      question_ = text;
      inbox = inbox_;
    }
    if (inbox != 0) p_.PostMessageW(inbox, kReconcile, 0, 0);
  }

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

  void destroy() {
    if (window_ != 0) p_.DestroyWindow(window_);
    window_ = text_ = 0;
    shown_ = 0;
  }

  void reconcile() {
    uint64_t ticket = 0;
    std::string text;
    {
      std::lock_guard lock(mu_);
      ticket = wanted_;
      text = question_;
    }
    if (ticket == 0) {
      destroy();
      return;
    }
    if (window_ == 0) create();
    if (window_ != 0) {
      p_.SetWindowTextW(text_, w(lines(text).c_str()));
      shown_ = ticket;
    }
  }

  void create() {
    const Word instance = w(GetModuleHandleW(nullptr));
    const int x = (static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CXSCREEN)) - kWidth) / 2;
    const int y = (static_cast<int>(windows::systemProcs().GetSystemMetrics(SM_CYSCREEN)) - kHeight) / 3;
    const std::wstring title = widen(kPromptTitle);
    window_ = p_.CreateWindowExW(WS_EX_TOPMOST, w(kClassName), w(title.c_str()), WS_POPUP | WS_CAPTION | WS_BORDER,
                                 windows::word(x < 0 ? 0 : x), windows::word(y < 0 ? 0 : y), kWidth, kHeight, 0, 0,
                                 instance, 0);
    if (window_ == 0) return;
    text_ = p_.CreateWindowExW(0, w(L"STATIC"), w(L""), WS_CHILD | WS_VISIBLE, 10, 8, kWidth - 24, 40, window_, kTextID,
                               instance, 0);
    const std::pair<int, const char*> buttons[] = {{kAllowID, kAllowLabel},
                                                   {kViewOnlyID, kViewOnlyAnswerLabel},
                                                   {kDenyID, kDenyLabel}};
    int bx = 10;
    for (const auto& [id, label] : buttons) {
      p_.CreateWindowExW(0, w(L"BUTTON"), w(widen(label).c_str()), WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, bx, 56, 100,
                         26, window_, id, instance, 0);
      bx += 112;
    }
    p_.SetWindowDisplayAffinity(window_, kExcludeFromCapture);
    p_.ShowWindow(window_, SW_SHOWNOACTIVATE);
  }

  const windows::WindowProcTable& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  Word inbox_ = 0;
  uint64_t wanted_ = 0;
  std::string question_;
  std::function<void(uint64_t, PromptAnswer)> handler_;
  // The prompt thread's own.
  Word window_ = 0, text_ = 0;
  uint64_t shown_ = 0;
};

}  // namespace

std::shared_ptr<Prompt> systemPrompt() {
  static const auto* prompt = new std::shared_ptr<Prompt>(
      std::make_shared<WindowsPrompt>(windows::systemWindowProcs()));
  return *prompt;
}

}  // namespace farlook::platform

#endif  // _WIN32
