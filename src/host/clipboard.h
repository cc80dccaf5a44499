#pragma once
// The clipboard between the host and its controllers, on the control channel:
// {"type":"clipboard","text":"..."} both ways. A controller's text goes onto
// the host's clipboard; the host's new clipboard text goes to every
// controller that asked with frame_options "clipboard". Text only, at most
// platform::kClipboardLimit bytes, never logged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/registry.h"
#include "platform/clipboard.h"

namespace farlook::host {

// The text of a "clipboard" message, or nothing when the payload is not one
// (another type, not JSON, no string "text") or the text is over the limit.
std::optional<std::string> parseClipboardMessage(std::string_view payload);

// The message that carries text to a controller.
std::string clipboardMessage(const std::string& text);

// Sends text to the control channel of every open session that asked for the
// clipboard (and whose channel takes a message that large). Returns how many.
size_t offerClipboard(Registry& registry, const std::string& text);

// Ties the platform's clipboard to the registry: its changes go out to the
// asking controllers, and controllers' messages (controllerClipboard) come in.
// Installed once by the host; until then controllers' text is dropped.
void bridgeClipboard(Registry& registry, std::shared_ptr<platform::Clipboard> clipboard);

// A "clipboard" message from a controller's control channel.
void controllerClipboard(std::string_view payload);

}  // namespace farlook::host
