#pragma once
// What the signaling read loop does with one message from the server: decode
// it and hand it to its handler. Apart from the connection so that it can be
// driven without a socket.
#include <string>
#include <string_view>
#include <vector>

#include "host/signaling/signal_handlers.h"

namespace farlook::host {

// An undecodable payload, a type no handler takes (types are compared
// exactly, letter case included) and an "input" without an event do nothing.
void dispatchSignal(std::string_view payload, SignalHandlers& handlers, const std::vector<std::string>& iceServers,
                    const SendSignal& sendSignal);

}  // namespace farlook::host
