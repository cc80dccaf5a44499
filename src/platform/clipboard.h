#pragma once
// The host's clipboard, text only. X11 and Windows implement it; the host's
// control channels carry it to and from the controllers that ask.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

// The clipboard of this machine (the X display named by DISPLAY, or the
// Windows clipboard), made on first use; one instance serves the process.
std::shared_ptr<Clipboard> systemClipboard();

}  // namespace farlook::platform
