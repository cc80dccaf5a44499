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

// What the window shows besides the count: after "End all sessions" it says
// that new controllers are refused and offers to allow them again (also with
// no controller connected); two switches ask before each new controller and
// make every controller watch only.
struct NoticeView {
  size_t Controllers = 0;
  bool Refusing = false;
  bool Confirm = false;
  bool ViewOnly = false;
  // Files: a controller has a files channel ("Send file..." offers one to
  // them); the running transfers in words ("Cancel transfer" stops them);
  // a file that waits for the person's yes ("Accept file", "Refuse file").
  bool CanSendFile = false;
  std::string Transfer{};
  std::string FileQuestion{};
  bool operator==(const NoticeView&) const = default;
};

// The labels of the window's controls (tests find them by these).
inline constexpr char kEndAllLabel[] = "End all sessions";
inline constexpr char kAllowAgainLabel[] = "Allow controllers again";
inline constexpr char kConfirmLabel[] = "Ask first";
inline constexpr char kViewOnlyLabel[] = "View only";
inline constexpr char kSendFileLabel[] = "Send file...";
inline constexpr char kCancelTransferLabel[] = "Cancel transfer";
inline constexpr char kAcceptFileLabel[] = "Accept file";
inline constexpr char kRefuseFileLabel[] = "Refuse file";

// The dialog that "Send file..." opens for the path of the file (X11; the
// Windows notice opens the system's file dialog under the same title).
inline constexpr char kSendFileTitle[] = "Farlook: send a file to the controllers";
inline constexpr char kSendLabel[] = "Send";
inline constexpr char kCancelLabel[] = "Cancel";

// The line the window shows for a view.
std::string noticeText(const NoticeView& view);

class Notice {
 public:
  virtual ~Notice() = default;
  // Shows the window as view says, or takes it away when there is nothing
  // to say (no controller, not refusing). The default keeps to the count.
  virtual void update(const NoticeView& view) {
    if (view.Controllers > 0) {
      show(view.Controllers);
    } else {
      hide();
    }
  }
  // The buttons besides "End all sessions", on the notice's thread: allow
  // controllers again, and the two switches turned to the value given.
  virtual void onAllowAgain(std::function<void()> handler) { (void)handler; }
  virtual void onConfirm(std::function<void(bool)> handler) { (void)handler; }
  virtual void onViewOnly(std::function<void(bool)> handler) { (void)handler; }
  // Files: the path (UTF-8) the person chose after "Send file...", the
  // "Cancel transfer" button, and the answer to a file's question.
  virtual void onSendFile(std::function<void(const std::string&)> handler) { (void)handler; }
  virtual void onCancelTransfer(std::function<void()> handler) { (void)handler; }
  virtual void onFileAnswer(std::function<void(bool)> handler) { (void)handler; }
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
