#pragma once
// The notice on the host's own screen while controllers are connected: a
// small always-on-top window that says so, how many, and has a button that
// ends every session. X11 and Windows implement it; tests pass a null one.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace farlook::platform {

// The window's title (WM_NAME on X): other programs and tests find it by it.
inline constexpr char kNoticeTitle[] = "Farlook: this desktop is controlled remotely";

// The line the window shows for count controllers.
std::string noticeText(size_t count);

class Notice {
 public:
  virtual ~Notice() = default;
  // Shows the window with count (> 0) controllers, or updates the count of
  // the one shown. Returns at once; the platform's own thread does the work.
  virtual void show(size_t count) = 0;
  // Takes the window away; nothing happens when none is shown.
  virtual void hide() = 0;
  // Called on the notice's thread when the button is pressed. One handler;
  // a later call replaces it.
  virtual void onStop(std::function<void()> handler) = 0;
};

// Shows nothing and never calls its handler.
class NullNotice final : public Notice {
 public:
  void show(size_t) override {}
  void hide() override {}
  void onStop(std::function<void()>) override {}
};

// The notice of this machine (a window on the X display named by DISPLAY, or
// on the Windows desktop), made on first use; one instance serves the process.
std::shared_ptr<Notice> systemNotice();

}  // namespace farlook::platform
