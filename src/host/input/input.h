#pragma once
// Remote input: events from the signaling socket or a control channel,
// applied to the desktop. No state, no locks, no replies.
// (A control channel also carries the session's frame options.)
#include <cstdint>
#include <span>

#include "common/json/signal_msg.h"
#include "host/desktop/clipboard_bridge.h"
#include "host/sessions/session_state.h"
#include "platform/desktop.h"

namespace farlook::host {

void injectInput(const InputEvent& event, platform::Desktop& desktop);

// The message handler of every control channel: "input" is injected,
// "frame_options" replaces the session's frame options (when there is one),
// "clipboard" goes to the host's clipboard: here through placeClipboard
// (dropped without one), on a road in turn with its events, by the road's
// worker through the road's own sink.
void onControlMessage(std::span<const uint8_t> payload, bool binary, platform::Desktop& desktop,
                      SessionState* session = nullptr, const ClipboardSink& placeClipboard = {});

class InputQueue;
// The same, handing the event to the road's queue instead of waiting for it.
void onControlMessage(std::span<const uint8_t> payload, bool binary, InputQueue& queue,
                      SessionState* session = nullptr);

}  // namespace farlook::host
