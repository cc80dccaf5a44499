// The Windows clipboard: a thread with a message-only window of its own puts
// controllers' text on the clipboard as CF_UNICODETEXT (the clipboard needs
// an owner window for SetClipboardData to hold), and once a second compares
// GetClipboardSequenceNumber with the last it saw to read the text another
// program put there.
#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/windows/procs.h"
#include "platform/windows/wide_text.h"

namespace farlook::platform {
namespace {

using windows::narrow;
using windows::widen;
using windows::Word;
constexpr auto w = windows::asWord;

constexpr wchar_t kClassName[] = L"FarlookClipboard";
constexpr UINT kPlace = WM_APP + 1;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 1000;

class WindowsClipboard final : public Clipboard {
 public:
  explicit WindowsClipboard(const windows::WindowProcTable& procs) : p_(procs) {
    std::thread([this] { run(); }).detach();  // serves the process to its end
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }

  void setText(std::string text) override {
    if (text.size() > kClipboardLimit) return;
    const uint64_t ticket = handoff_.put(std::move(text));
    Word window = 0;
    {
      std::lock_guard lock(mu_);
      window = window_;
    }
    if (window == 0 || p_.PostMessageW(window, kPlace, 0, 0) == 0) return;
    handoff_.waitPlaced(ticket, std::chrono::milliseconds(500));
  }

  void onChange(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  void run() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = [](HWND hwnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      return static_cast<LRESULT>(windows::systemWindowProcs().DefWindowProcW(w(hwnd), m, wp, static_cast<Word>(lp)));
    };
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kClassName;
    p_.RegisterClassExW(w(&cls));
    const Word window = p_.CreateWindowExW(0, w(kClassName), w(L""), 0, 0, 0, 0, 0, w(HWND_MESSAGE), 0,
                                           w(cls.hInstance), 0);
    if (window != 0) p_.SetTimer(window, kPollTimer, kPollMs, 0);
    seen_ = static_cast<DWORD>(p_.GetClipboardSequenceNumber());
    {
      std::lock_guard lock(mu_);
      window_ = window;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (window == 0) return;
    MSG msg{};
    while (static_cast<int>(p_.GetMessageW(w(&msg), 0, 0, 0)) > 0) {
      if (w(msg.hwnd) == window && msg.message == kPlace) {
        place();
      } else if (w(msg.hwnd) == window && msg.message == WM_TIMER) {
        poll();
      } else {
        p_.TranslateMessage(w(&msg));
        p_.DispatchMessageW(w(&msg));
      }
    }
  }

  // Another program may hold the clipboard for a moment.
  bool open() {
    for (int i = 0; i < 20; ++i) {
      if (p_.OpenClipboard(window_) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void place() {
    uint64_t ticket = 0;
    const std::optional<std::string> text = handoff_.take(ticket);
    if (text && open()) {
      const std::wstring wide = widen(*text);
      p_.EmptyClipboard();
      const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
      if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* dst = GlobalLock(mem)) {
          std::memcpy(dst, wide.c_str(), bytes);
          GlobalUnlock(mem);
          // Once taken, the memory is the system's.
          if (p_.SetClipboardData(CF_UNICODETEXT, w(mem)) == 0) GlobalFree(mem);
        } else {
          GlobalFree(mem);
        }
      }
      p_.CloseClipboard();
      // Our own text is not news.
      seen_ = static_cast<DWORD>(p_.GetClipboardSequenceNumber());
    }
    handoff_.placed(ticket);
  }

  void poll() {
    if (static_cast<DWORD>(p_.GetClipboardSequenceNumber()) == seen_) return;
    // A writer holds the clipboard open between emptying it and placing its
    // text: then the next tick tries again, so the change is not lost.
    // Under Wine the text can also show up a moment after the change; a
    // change is only taken as seen once its text has been read.
    if (!open()) return;
    const DWORD seq = static_cast<DWORD>(p_.GetClipboardSequenceNumber());
    if (p_.IsClipboardFormatAvailable(CF_UNICODETEXT) == 0) {
      p_.CloseClipboard();
      return;
    }
    seen_ = seq;
    std::optional<std::string> text;
    if (HGLOBAL mem = reinterpret_cast<HGLOBAL>(p_.GetClipboardData(CF_UNICODETEXT))) {
      if (const auto* src = static_cast<const wchar_t*>(GlobalLock(mem))) {
        const size_t len = wcsnlen(src, GlobalSize(mem) / sizeof(wchar_t));
        // Every UTF-16 unit is at least one UTF-8 byte.
        if (len <= kClipboardLimit) text = narrow(src, len);
        GlobalUnlock(mem);
      }
    }
    p_.CloseClipboard();
    if (!text || text->size() > kClipboardLimit) return;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler(*text);
  }

  const windows::WindowProcTable& p_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  Word window_ = 0;
  TextHandoff handoff_;
  std::function<void(const std::string&)> handler_;
  DWORD seen_ = 0;  // the clipboard thread's own
};

}  // namespace

std::shared_ptr<Clipboard> systemClipboard() {
  // Never destroyed: its thread serves the process to its end and must not
  // find the object gone while the process exits.
  static const auto* clipboard = new std::shared_ptr<Clipboard>(
      std::make_shared<WindowsClipboard>(windows::systemWindowProcs()));
  return *clipboard;
}

}  // namespace farlook::platform

#endif  // _WIN32
