#pragma once
// Screen capture on an X display (MIT-SHM, XGetImage fallback). Thread-safe:
// screenSize may be called from input threads while a capture runs.
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace farlook::platform::x11 {

class X11Capture {
 public:
  X11Capture();
  ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  // The primary monitor's size (RandR's primary monitor, else the whole root
  // window); 0 when there is no display.
  ScreenSize screenSize();
  // Where that monitor lies on the root window (it need not start at 0, 0).
  Rectangle screenBounds();
  // The RandR monitors, placed as Desktop::monitors says.
  std::vector<Monitor> monitors();
  std::optional<RGBAImage> captureScreen();  // RGBA, alpha 255
  // BGRX when the server's pixels are 32-bit little-endian with red in the
  // high byte (the usual depth 24 / 32); RGBA for any other format. A BGRX
  // frame taken through MIT-SHM is lent straight out of the shared segment
  // (RGBAImage::Lent), not copied. The region is the one last asked for,
  // until the server announces a change of size or monitors.
  std::optional<RGBAImage> captureFrame();
  // The same for an area placed as Desktop::monitors places monitors; nothing
  // when it reaches outside the root window.
  std::optional<RGBAImage> captureArea(const Rectangle& area);
  // Whether anything was drawn on the root window since the last
  // captureFrame (X DAMAGE; one non-blocking read of the events that have
  // arrived). Unknown without the extension or before the first connection.
  ScreenChange screenChanged();
  // The pointer's place on the primary monitor and its shape (XFixes), or
  // nothing without the extension or a display.
  std::optional<CursorImage> cursor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace farlook::platform::x11
