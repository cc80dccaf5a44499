// Under Wine on Xvfb: the Windows clipboard through the Windows layer. Text a
// controller set is read as CF_UNICODETEXT by a window of this program, is not
// reported back as a change, and text this program's window puts on the
// clipboard is reported by the layer's poll; text over the limit is not taken.
// Prints each failed check and exits with the number of failures.
#include "platform/clipboard.h"

#include <windows.h>

#include "support/win32_check.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using farlook::testsupport::failures;
using Clock = std::chrono::steady_clock;

std::optional<std::wstring> readClipboard(HWND owner) {
  if (!OpenClipboard(owner)) return std::nullopt;
  std::optional<std::wstring> out;
  if (HANDLE mem = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(mem))) {
      out = std::wstring(p);
      GlobalUnlock(mem);
    }
  }
  CloseClipboard();
  return out;
}

bool writeClipboard(HWND owner, const std::wstring& text) {
  if (!OpenClipboard(owner)) return false;
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(mem), text.c_str(), bytes);
  GlobalUnlock(mem);
  const bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  if (!ok) GlobalFree(mem);
  CloseClipboard();
  return ok;
}

}  // namespace

int main() {
  HWND own = CreateWindowExW(0, L"STATIC", L"reader", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                             nullptr);
  CHECK(own != nullptr);
  const auto clipboard = farlook::platform::systemClipboard();
  CHECK(clipboard != nullptr);
  if (clipboard == nullptr) return failures;
  std::mutex mu;
  std::vector<std::string> seen;
  clipboard->onChange([&](const std::string& text) {
    std::lock_guard lock(mu);
    seen.push_back(text);
  });
  const auto changes = [&] {
    std::lock_guard lock(mu);
    return seen;
  };

  // From a controller: "héllo ✓" and a second line.
  clipboard->setText("h\xC3\xA9llo \xE2\x9C\x93\r\nline two");
  CHECK(readClipboard(own) == std::wstring(L"h\u00e9llo \u2713\r\nline two"));
  // Not reported back: the poll runs once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CHECK(changes().empty());

  // Over the limit: the clipboard keeps its text.
  clipboard->setText(std::string(farlook::platform::kClipboardLimit + 1, 'x'));
  CHECK(readClipboard(own) == std::wstring(L"h\u00e9llo \u2713\r\nline two"));

  // Copied by another window: reported once, as UTF-8.
  CHECK(writeClipboard(own, L"copied \u00e0 la \u2713"));
  const auto copied = Clock::now();
  for (auto deadline = copied + std::chrono::seconds(12); Clock::now() < deadline && changes().empty();)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("clipboard: copy reported after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - copied).count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto got = changes();
  CHECK(got.size() == 1);
  CHECK(!got.empty() && got[0] == "copied \xC3\xA0 la \xE2\x9C\x93");
  if (failures == 0) std::printf("clipboard: ok\n");
  return failures;
}
