#pragma once
// The host's clipboard, text only. X11 and Windows implement it; the host's
// control channels carry it to and from the controllers that ask.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace farlook::platform {

// Larger text is neither taken nor offered.
inline constexpr size_t kClipboardLimit = 1 << 20;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts UTF-8 text on the clipboard (on X also the primary selection).
  // Returns at once; the platform's own thread does the work.
  virtual void setText(std::string text) = 0;
  // Called on the clipboard's thread with the new text each time another
  // program puts text on the clipboard; text this object put there is not
  // reported back. One handler; a later call replaces it.
  virtual void onChange(std::function<void(const std::string&)> handler) = 0;
};

// Texts handed from setText's caller to the thread that owns the clipboard,
// the newest winning. The caller may wait briefly until its text is in
// place, so that a paste key that follows on the same channel finds it.
class TextHandoff {
 public:
  // Returns the text's ticket.
  uint64_t put(std::string text) {
    std::lock_guard lock(mu_);
    pending_ = std::move(text);
    return ++asked_;
  }
  // On the clipboard's thread: the newest text, if any, and its ticket.
  std::optional<std::string> take(uint64_t& ticket) {
    std::lock_guard lock(mu_);
    ticket = asked_;
    return std::exchange(pending_, std::nullopt);
  }
  // The text of ticket (and every earlier one) is in place, or given up.
  void placed(uint64_t ticket) {
    {
      std::lock_guard lock(mu_);
      placed_ = std::max(placed_, ticket);
    }
    placed_cv_.notify_all();
  }
  void waitPlaced(uint64_t ticket, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    placed_cv_.wait_for(lock, timeout, [&] { return placed_ >= ticket; });
  }

 private:
  std::mutex mu_;
  std::condition_variable placed_cv_;
  std::optional<std::string> pending_;
  uint64_t asked_ = 0, placed_ = 0;
};

// The clipboard of this machine (the X display named by DISPLAY, or the
// Windows clipboard), made on first use; one instance serves the process.
std::shared_ptr<Clipboard> systemClipboard();

}  // namespace farlook::platform
