// The notice on X: an override-redirect panel in the bottom-right corner of
// the primary monitor (x11_panel.h) with a line of text, the two switches and
// a button that ends every session, or allows controllers again once they
// were ended. The count is also kept in the window's FARLOOK_NOTICE_COUNT
// property, for other clients to read. X offers no way to keep a window out
// of another client's image of the screen, so the window is kept small.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notice.h"
#include "platform/prompt.h"
#include "platform/x11/x11_panel.h"

namespace farlook::platform {
namespace {

std::string box(bool on, const char* label) { return std::string(on ? "[x] " : "[ ] ") + label; }

class X11Notice final : public Notice {
 public:
  X11Notice() {
    window_.onPress([this](const std::string& name, uint64_t) { pressed(name); });
    dialog_.onPress([this](const std::string& name, uint64_t) {
      const std::string path = dialog_.entry();
      dialog_.hide();
      std::function<void(const std::string&)> send;
      {
        std::lock_guard lock(mu_);
        send = sendFile_;
      }
      if (name == kSendLabel && !path.empty() && send) send(path);
    });
  }

  void show(size_t count) override {
    NoticeView view;
    {
      std::lock_guard lock(mu_);
      view = view_;
    }
    view.Controllers = count;
    update(view);
  }
  void hide() override { update(NoticeView{}); }

  void update(const NoticeView& view) override {
    {
      std::lock_guard lock(mu_);
      view_ = view;
    }
    if (view.Controllers == 0 && !view.Refusing) {
      window_.hide();
      dialog_.hide();
      return;
    }
    if (!view.CanSendFile) dialog_.hide();
    x11::Panel panel;
    panel.Title = kNoticeTitle;
    panel.Lines = {noticeText(view)};
    if (!view.Transfer.empty()) panel.Lines.push_back(view.Transfer);
    if (!view.FileQuestion.empty()) panel.Lines.push_back(view.FileQuestion);
    NoticeView watched, refusing;
    watched.Controllers = 888;
    watched.ViewOnly = true;
    refusing.Refusing = true;
    panel.Widest = {noticeText(888), noticeText(watched), noticeText(refusing)};
    std::vector<x11::PanelButton> second = {view.Refusing ? x11::PanelButton{kAllowAgainLabel, kAllowAgainLabel}
                                                          : x11::PanelButton{kEndAllLabel, kEndAllLabel}};
    if (view.CanSendFile) second.push_back({kSendFileLabel, kSendFileLabel});
    if (!view.Transfer.empty()) second.push_back({kCancelTransferLabel, kCancelTransferLabel});
    panel.Rows = {{{kConfirmLabel, box(view.Confirm, kConfirmLabel)},
                   {kViewOnlyLabel, box(view.ViewOnly, kViewOnlyLabel)}},
                  std::move(second)};
    if (!view.FileQuestion.empty())
      panel.Rows.push_back({{kAcceptFileLabel, kAcceptFileLabel}, {kRefuseFileLabel, kRefuseFileLabel}});
    panel.Property = "FARLOOK_NOTICE_COUNT";
    panel.PropertyValue = static_cast<long>(view.Controllers);
    window_.show(std::move(panel));
  }

  void onStop(std::function<void()> handler) override { set(stop_, std::move(handler)); }
  void onAllowAgain(std::function<void()> handler) override { set(allow_, std::move(handler)); }
  void onConfirm(std::function<void(bool)> handler) override { set(confirm_, std::move(handler)); }
  void onViewOnly(std::function<void(bool)> handler) override { set(viewOnly_, std::move(handler)); }
  void onSendFile(std::function<void(const std::string&)> handler) override { set(sendFile_, std::move(handler)); }
  void onCancelTransfer(std::function<void()> handler) override { set(cancel_, std::move(handler)); }
  void onFileAnswer(std::function<void(bool)> handler) override { set(fileAnswer_, std::move(handler)); }

 private:
  template <class F>
  void set(F& slot, F handler) {
    std::lock_guard lock(mu_);
    slot = std::move(handler);
  }

  void pressed(const std::string& name) {
    std::function<void()> stop, allow, cancel;
    std::function<void(bool)> confirm, viewOnly, fileAnswer;
    NoticeView view;
    {
      std::lock_guard lock(mu_);
      stop = stop_, allow = allow_, confirm = confirm_, viewOnly = viewOnly_, view = view_;
      cancel = cancel_, fileAnswer = fileAnswer_;
    }
    if (name == kSendFileLabel) {
      // A small dialog for the path; Return or Send sends it.
      x11::Panel dialog;
      dialog.Title = kSendFileTitle;
      dialog.Lines = {"The file to send to the controllers (its full path):"};
      dialog.Widest = {std::string(60, 'n')};
      dialog.Entry = true;
      dialog.EnterButton = kSendLabel;
      dialog.EscapeButton = kCancelLabel;
      dialog.Rows = {{{kSendLabel, kSendLabel}, {kCancelLabel, kCancelLabel}}};
      dialog.Centered = true;
      dialog_.show(std::move(dialog));
    }
    if (name == kCancelTransferLabel && cancel) cancel();
    if ((name == kAcceptFileLabel || name == kRefuseFileLabel) && fileAnswer) fileAnswer(name == kAcceptFileLabel);
    if (name == kEndAllLabel && stop) stop();
    if (name == kAllowAgainLabel && allow) allow();
    if (name == kConfirmLabel && confirm) confirm(!view.Confirm);
    if (name == kViewOnlyLabel && viewOnly) viewOnly(!view.ViewOnly);
  }

  std::mutex mu_;
  NoticeView view_;
  std::function<void()> stop_, allow_, cancel_;
  std::function<void(bool)> confirm_, viewOnly_, fileAnswer_;
  std::function<void(const std::string&)> sendFile_;
  x11::PanelWindow window_;
  x11::PanelWindow dialog_;  // the path of a file to send
};

// The question for a new controller: a panel in the middle of the primary
// monitor with Allow, View only and Deny.
class X11Prompt final : public Prompt {
 public:
  X11Prompt() {
    window_.onPress([this](const std::string& name, uint64_t ticket) {
      std::function<void(uint64_t, PromptAnswer)> handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
      }
      window_.hide();
      const PromptAnswer answer = name == kAllowLabel  ? PromptAnswer::Allow
                                  : name == kDenyLabel ? PromptAnswer::Deny
                                                       : PromptAnswer::ViewOnly;
      if (handler) handler(ticket, answer);
    });
  }

  void ask(uint64_t ticket, const std::string& text) override {
    x11::Panel panel;
    panel.Title = kPromptTitle;
    for (size_t at = 0; at <= text.size();) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      panel.Lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    panel.Rows = {{{kAllowLabel, kAllowLabel}, {kViewOnlyAnswerLabel, kViewOnlyAnswerLabel}, {kDenyLabel, kDenyLabel}}};
    panel.Centered = true;
    window_.show(std::move(panel), ticket);
  }
  void hide() override { window_.hide(); }
  void onAnswer(std::function<void(uint64_t, PromptAnswer)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  std::mutex mu_;
  std::function<void(uint64_t, PromptAnswer)> handler_;
  x11::PanelWindow window_;
};

}  // namespace

std::shared_ptr<Notice> systemNotice() {
  // Never destroyed: its thread serves the process to its end and must not
  // find the object gone while the process exits.
  static const auto* notice = new std::shared_ptr<Notice>(std::make_shared<X11Notice>());
  return *notice;
}

std::shared_ptr<Prompt> systemPrompt() {
  static const auto* prompt = new std::shared_ptr<Prompt>(std::make_shared<X11Prompt>());
  return *prompt;
}

}  // namespace farlook::platform
