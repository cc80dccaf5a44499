#pragma once
// The question on the host's own screen when a new controller asks to come
// in and the person at the desktop wants to be asked: a small always-on-top
// window with a line of text and three buttons. X11 and Windows implement
// it; tests pass a null one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace farlook::platform {

// The window's title (WM_NAME on X): other programs and tests find it by it.
inline constexpr char kPromptTitle[] = "Farlook: a controller asks to connect";
inline constexpr char kAllowLabel[] = "Allow";
inline constexpr char kViewOnlyAnswerLabel[] = "View only";
inline constexpr char kDenyLabel[] = "Deny";

enum class PromptAnswer { Allow, ViewOnly, Deny };

class Prompt {
 public:
  virtual ~Prompt() = default;
  // Shows the question text (two lines at most, "\n" between them) for the
  // request numbered ticket, replacing what was shown. Returns at once.
  virtual void ask(uint64_t ticket, const std::string& text) = 0;
  // Takes the window away; nothing happens when none is shown.
  virtual void hide() = 0;
  // Called on the prompt's thread when a button is pressed, with the ticket
  // of the request shown then; the window goes until the next ask.
  virtual void onAnswer(std::function<void(uint64_t, PromptAnswer)> handler) = 0;
};

class NullPrompt final : public Prompt {
 public:
  void ask(uint64_t, const std::string&) override {}
  void hide() override {}
  void onAnswer(std::function<void(uint64_t, PromptAnswer)>) override {}
};

// The prompt of this machine, made on first use; one serves the process.
std::shared_ptr<Prompt> systemPrompt();

}  // namespace farlook::platform
