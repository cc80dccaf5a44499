// Under Wine on Xvfb: the notice window through the Windows layer. It is found
// by its title once shown, is a topmost tool window, shows the count it is
// given, its button (BM_CLICK) calls the stop handler, closing it is refused,
// and it goes when hidden. While the window is being moved (the system's
// modal move loop runs on the notice's thread) a new count and a hide still
// reach it. The file buttons show only while they apply and call their
// handlers. Prints each failed check and exits with the number of failures.
#include "platform/notice.h"
#include "platform/prompt.h"

#include <windows.h>

#include "support/win32_check.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using farlook::testsupport::failures;
using Clock = std::chrono::steady_clock;

const std::wstring kTitle(std::begin(farlook::platform::kNoticeTitle), std::end(farlook::platform::kNoticeTitle) - 1);

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::wstring textOf(HWND hwnd) {
  wchar_t buf[256] = {};
  GetWindowTextW(hwnd, buf, 256);
  return buf;
}

HWND shownNotice() {
  HWND hwnd = nullptr;
  within(std::chrono::seconds(5), [&] {
    hwnd = FindWindowW(nullptr, kTitle.c_str());
    return hwnd != nullptr && IsWindowVisible(hwnd) && FindWindowExW(hwnd, nullptr, L"Static", nullptr) != nullptr;
  });
  return hwnd;
}

bool inMoveLoop(DWORD thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(thread, &info) != 0 && (info.flags & GUI_INMOVESIZE) != 0;
}

// Starts the keyboard move of hwnd, as its system menu's Move does, on the
// window's own thread; true once that thread is inside the move loop.
bool startMove(HWND hwnd, DWORD thread) {
  PostMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
  return within(std::chrono::seconds(5), [&] { return inMoveLoop(thread); });
}

}  // namespace

int main() {
  const auto notice = farlook::platform::systemNotice();
  std::atomic<int> stops{0};
  notice->onStop([&] { ++stops; });
  CHECK(FindWindowW(nullptr, kTitle.c_str()) == nullptr);

  notice->show(1);
  HWND hwnd = nullptr;
  CHECK(within(std::chrono::seconds(5), [&] {
    hwnd = FindWindowW(nullptr, kTitle.c_str());
    return hwnd != nullptr && IsWindowVisible(hwnd);
  }));
  if (hwnd == nullptr) return failures;
  const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  CHECK((ex & WS_EX_TOPMOST) != 0);
  CHECK((ex & WS_EX_TOOLWINDOW) != 0);
  // In the primary monitor's bottom-right corner, and small.
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  CHECK(r.right <= sw && r.bottom <= sh && r.left > sw / 2 && r.top > sh / 2);
  CHECK(r.right - r.left <= 400 && r.bottom - r.top <= 120);

  HWND text = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
  HWND button = FindWindowExW(hwnd, nullptr, L"Button", nullptr);
  CHECK(text != nullptr);
  CHECK(button != nullptr);
  CHECK(textOf(text) == L"Controlled remotely by 1 controller");
  CHECK(textOf(button) == L"End all sessions");

  notice->show(2);
  CHECK(within(std::chrono::seconds(5), [&] { return textOf(text) == L"Controlled remotely by 2 controllers"; }));
  CHECK(FindWindowW(nullptr, kTitle.c_str()) == hwnd);  // the same window, updated

  SendMessageW(button, BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return stops.load() == 1; }));

  // Only the button ends the sessions: closing the window does nothing.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  CHECK(IsWindow(hwnd) && IsWindowVisible(hwnd));

  const DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));
  CHECK(stops.load() == 1);

  // Shown again after a hide: a new window.
  notice->show(1);
  hwnd = shownNotice();
  CHECK(hwnd != nullptr);
  if (hwnd == nullptr) return failures;
  text = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
  CHECK(textOf(text) == L"Controlled remotely by 1 controller");

  // A count that changes during a move shows during the move.
  CHECK(startMove(hwnd, thread));
  notice->show(3);
  CHECK(within(std::chrono::seconds(5), [&] { return textOf(text) == L"Controlled remotely by 3 controllers"; }));
  CHECK(inMoveLoop(thread));
  PostMessageW(hwnd, WM_KEYDOWN, VK_RETURN, 0);  // ends the move
  CHECK(within(std::chrono::seconds(5), [&] { return !inMoveLoop(thread); }));
  CHECK(textOf(text) == L"Controlled remotely by 3 controllers");

  // A hide during a move takes the window away, and the move ends with it.
  CHECK(startMove(hwnd, thread));
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));
  CHECK(within(std::chrono::seconds(5), [&] { return !inMoveLoop(thread); }));
  CHECK(stops.load() == 1);

  // The switches and the allow-again button: each press calls its handler
  // with what the button offered, and the labels follow the view.
  std::atomic<int> allows{0}, confirms{0};
  std::atomic<bool> confirmed{false};
  notice->onAllowAgain([&] { ++allows; });
  notice->onConfirm([&](bool on) { confirmed = on, ++confirms; });
  notice->update({1, false, false, false});
  hwnd = shownNotice();
  CHECK(hwnd != nullptr);
  if (hwnd == nullptr) return failures;
  HWND ask = nullptr;
  CHECK(within(std::chrono::seconds(5),
               [&] { return (ask = FindWindowExW(hwnd, nullptr, L"Button", L"[ ] Ask first")) != nullptr; }));
  SendMessageW(ask, BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return confirms.load() == 1 && confirmed.load(); }));
  notice->update({0, true, true, false});
  CHECK(within(std::chrono::seconds(5),
               [&] { return FindWindowExW(hwnd, nullptr, L"Button", L"[x] Ask first") != nullptr; }));
  button = FindWindowExW(hwnd, nullptr, L"Button", nullptr);
  CHECK(within(std::chrono::seconds(5), [&] { return textOf(button) == L"Allow controllers again"; }));
  CHECK(textOf(FindWindowExW(hwnd, nullptr, L"Static", nullptr)) == L"All sessions ended; new ones refused");
  SendMessageW(button, BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return allows.load() == 1; }));
  CHECK(stops.load() == 1);
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));

  // The file buttons: shown only while they apply, each calls its handler,
  // and the window grows for the file line and shrinks back after it.
  std::atomic<int> cancels{0}, fileAnswers{0};
  std::atomic<bool> accepted{false};
  notice->onCancelTransfer([&] { ++cancels; });
  notice->onFileAnswer([&](bool yes) { accepted = yes, ++fileAnswers; });
  farlook::platform::NoticeView files{1, false, false, false};
  files.CanSendFile = true;
  notice->update(files);
  hwnd = shownNotice();
  CHECK(hwnd != nullptr);
  if (hwnd == nullptr) return failures;
  const auto buttonShown = [&](const wchar_t* label) {
    HWND b = FindWindowExW(hwnd, nullptr, L"Button", label);
    return b != nullptr && IsWindowVisible(b);
  };
  const auto height = [&] {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return rect.bottom - rect.top;
  };
  CHECK(within(std::chrono::seconds(5), [&] { return buttonShown(L"Send file..."); }));
  CHECK(!buttonShown(L"Cancel transfer") && !buttonShown(L"Accept file") && !buttonShown(L"Refuse file"));
  CHECK(height() <= 120);
  files.Transfer = "Receiving \"a.bin\": 1.0 MB of 8.4 MB";
  notice->update(files);
  CHECK(within(std::chrono::seconds(5), [&] { return buttonShown(L"Cancel transfer"); }));
  CHECK(height() > 120 && height() <= 200);
  CHECK(textOf(FindWindowExW(hwnd, FindWindowExW(hwnd, nullptr, L"Static", nullptr), L"Static", nullptr)) ==
        L"Receiving \"a.bin\": 1.0 MB of 8.4 MB");
  SendMessageW(FindWindowExW(hwnd, nullptr, L"Button", L"Cancel transfer"), BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return cancels.load() == 1; }));
  files.Transfer.clear();
  files.FileQuestion = "A controller sends \"b.txt\" (3 B). Accept it?";
  notice->update(files);
  CHECK(within(std::chrono::seconds(5), [&] { return buttonShown(L"Accept file") && buttonShown(L"Refuse file"); }));
  CHECK(!buttonShown(L"Cancel transfer"));
  SendMessageW(FindWindowExW(hwnd, nullptr, L"Button", L"Refuse file"), BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return fileAnswers.load() == 1 && !accepted.load(); }));
  SendMessageW(FindWindowExW(hwnd, nullptr, L"Button", L"Accept file"), BM_CLICK, 0, 0);
  CHECK(within(std::chrono::seconds(5), [&] { return fileAnswers.load() == 2 && accepted.load(); }));
  files.FileQuestion.clear();
  files.CanSendFile = false;
  notice->update(files);
  CHECK(within(std::chrono::seconds(5), [&] { return !buttonShown(L"Accept file") && !buttonShown(L"Send file..."); }));
  CHECK(within(std::chrono::seconds(5), [&] { return height() <= 120; }));
  notice->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, kTitle.c_str()) == nullptr; }));

  // The prompt: found by its title, its three buttons answer for the ticket
  // shown, and it goes with the answer.
  const auto prompt = farlook::platform::systemPrompt();
  std::atomic<uint64_t> ticket{0};
  std::atomic<int> answer{-1};
  prompt->onAnswer([&](uint64_t t, farlook::platform::PromptAnswer a) { ticket = t, answer = static_cast<int>(a); });
  const std::wstring promptTitle(std::begin(farlook::platform::kPromptTitle),
                                 std::end(farlook::platform::kPromptTitle) - 1);
  const struct {
    uint64_t Ticket;
    const wchar_t* Button;
    farlook::platform::PromptAnswer Answer;
  } answers[] = {{7, L"Allow", farlook::platform::PromptAnswer::Allow},
                 {8, L"View only", farlook::platform::PromptAnswer::ViewOnly},
                 {9, L"Deny", farlook::platform::PromptAnswer::Deny}};
  for (const auto& a : answers) {
    prompt->ask(a.Ticket, "A new controller asks.\nAnswer within 30 s.");
    HWND p = nullptr, b = nullptr;
    CHECK(within(std::chrono::seconds(5), [&] {
      p = FindWindowW(nullptr, promptTitle.c_str());
      b = p != nullptr ? FindWindowExW(p, nullptr, L"Button", a.Button) : nullptr;
      return b != nullptr && IsWindowVisible(p);
    }));
    if (b == nullptr) continue;
    CHECK((GetWindowLongPtrW(p, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    CHECK(textOf(FindWindowExW(p, nullptr, L"Static", nullptr)) == L"A new controller asks.\r\nAnswer within 30 s.");
    SendMessageW(b, BM_CLICK, 0, 0);
    CHECK(within(std::chrono::seconds(5), [&] { return ticket.load() == a.Ticket; }));
    CHECK(answer.load() == static_cast<int>(a.Answer));
    CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, promptTitle.c_str()) == nullptr; }));
  }
  // Closing it answers nothing; hide takes it away.
  prompt->ask(10, "Once more.");
  HWND p = nullptr;
  CHECK(within(std::chrono::seconds(5), [&] { return (p = FindWindowW(nullptr, promptTitle.c_str())) != nullptr; }));
  SendMessageW(p, WM_CLOSE, 0, 0);
  CHECK(IsWindow(p) && ticket.load() == 9);
  prompt->hide();
  CHECK(within(std::chrono::seconds(5), [&] { return FindWindowW(nullptr, promptTitle.c_str()) == nullptr; }));
  if (failures == 0) std::printf("notice: ok\n");
  return failures;
}
