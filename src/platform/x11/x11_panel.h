#pragma once
// A small always-on-top window on X with lines of text and rows of buttons,
// drawn with plain Xlib on a thread with a display connection of its own that
// is open only while the window is shown. Each button is a child window named
// after it (WM_NAME), so other clients and tests find it by name. The notice
// and the prompt are made of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace farlook::platform::x11 {

struct PanelButton {
  std::string Name;  // the child window's name; stable
  std::string Text;  // what it shows
  bool operator==(const PanelButton&) const = default;
};

struct Panel {
  std::string Title;
  std::vector<std::string> Lines;
  std::vector<std::vector<PanelButton>> Rows;
  // Lines the window must be wide enough for, so that it keeps its size
  // while its text changes.
  std::vector<std::string> Widest;
  bool Centered = false;  // else the primary monitor's bottom-right corner
  // A line the person types into, under the lines, with the keyboard's
  // focus while shown: Return presses EnterButton, Escape EscapeButton.
  bool Entry = false;
  std::string EnterButton;
  std::string EscapeButton;
  // A CARDINAL property of the window (for other clients), when Property is set.
  std::string Property;
  long PropertyValue = 0;
  bool operator==(const Panel&) const = default;
};

class PanelWindow {
 public:
  // pressed(name, serial): on the panel's thread, with the serial of the show
  // that was on screen.
  PanelWindow();
  ~PanelWindow();
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  void show(Panel panel, uint64_t serial = 0);
  void hide();
  void onPress(std::function<void(const std::string&, uint64_t)> handler);
  // What was typed into the entry line (UTF-8) since the window was made.
  std::string entry() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace farlook::platform::x11
