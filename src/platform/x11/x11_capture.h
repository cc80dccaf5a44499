#pragma once
// Screen capture on an X display (MIT-SHM, XGetImage fallback). Thread-safe:
// screenSize may be called from input threads while a capture runs.
#include <memory>
#include <optional>

#include "platform/desktop.h"

namespace farlook::platform::x11 {

class X11Capture {
 public:
  X11Capture();
  ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  ScreenSize screenSize();
  std::optional<RGBAImage> captureScreen();  // RGBA
  std::optional<RGBAImage> captureFrame();   // native order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace farlook::platform::x11
