#pragma once
// Windows-shaped input primitives on an X display through XTEST. Thread-safe:
// called from the signaling task and every control channel at once.
#include <memory>
#include <span>

#include "platform/desktop.h"

namespace farlook::platform::x11 {

class X11Input {
 public:
  X11Input();
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  void setCursorPos(int32_t x, int32_t y);
  void mouseEvent(uint32_t flags, int32_t data);
  void keybdEvent(uint8_t vk, uint32_t flags);
  void sendInput(std::span<const keybdInput> records);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace farlook::platform::x11
