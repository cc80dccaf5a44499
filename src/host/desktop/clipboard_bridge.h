#pragma once
// The clipboard between the host and its controllers, on the control channel:
// {"type":"clipboard","text":"..."} both ways. A controller's text goes onto
// the host's clipboard; the host's new clipboard text goes to every
// controller that asked with frame_options "clipboard". Text only, at most
// platform::kClipboardLimit bytes, never logged.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/signal_msg.h"
#include "host/sessions/registry.h"
#include "platform/clipboard.h"

namespace farlook::host {

// The text of a "clipboard" message, or nothing when it is not one (another
// type, no string "text") or the text is over the limit. Read with the
// envelope's rules, in the same pass as the envelope.
std::optional<std::string> clipboardTextOf(const SignalMsg& msg);
// The same for a payload as it came (not decodable: nothing).
std::optional<std::string> parseClipboardMessage(std::string_view payload);

// The message that carries text to a controller.
std::string clipboardMessage(const std::string& text);

// Sends text to the control channel of every open session that asked for the
// clipboard (and whose channel takes a message that large). Returns how many.
size_t offerClipboard(Registry& registry, const std::string& text);

// Where a controller's clipboard text goes. Waits briefly until it is in
// place (so that a paste key after it finds it): called on the control
// channel's own road, never on a thread of the WebRTC stack.
using ClipboardSink = std::function<void(std::string)>;

// Ties the platform's clipboard to the registry for as long as it lives: its
// changes go out to the asking controllers, and controllers' text goes onto
// it through sink(). Made once by the host; without a clipboard (null),
// controllers' text is dropped.
class ClipboardBridge {
 public:
  ClipboardBridge(Registry& registry, std::shared_ptr<platform::Clipboard> clipboard);
  ~ClipboardBridge();
  ClipboardBridge(const ClipboardBridge&) = delete;
  ClipboardBridge& operator=(const ClipboardBridge&) = delete;

  // Places text on the platform's clipboard. It holds the clipboard, not
  // the bridge, so input roads may keep it after the bridge is gone. Empty
  // without a clipboard.
  ClipboardSink sink() const;

  // A "clipboard" message from a controller's control channel, placed at once.
  void controllerMessage(std::string_view payload) const;

 private:
  const std::shared_ptr<platform::Clipboard> clipboard_;
};

}  // namespace farlook::host
