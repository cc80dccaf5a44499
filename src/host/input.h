#pragma once
// Remote input: events from the signaling socket or a control channel,
// applied to the desktop. No state, no locks, no replies.
#include <cstdint>
#include <span>

#include "common/signal_msg.h"
#include "platform/desktop.h"

namespace farlook::host {

void injectInput(const InputEvent& event, platform::Desktop& desktop);

// The message handler of every control channel: decodes and injects.
void onControlMessage(std::span<const uint8_t> payload, bool binary, platform::Desktop& desktop);

class InputQueue;
// The same, handing the event to the road's queue instead of waiting for it.
void onControlMessage(std::span<const uint8_t> payload, bool binary, InputQueue& queue);

}  // namespace farlook::host
