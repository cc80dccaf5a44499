#pragma once
// The host's monitors on the control channel, for controllers that asked with
// frame_options "monitors":
//   {"type":"monitors","monitors":[{"index":0,"name":"DP-1","x":0,"y":0,
//     "width":1920,"height":1080,"primary":true}, ...]}
// x and y place each monitor against the primary one's top-left corner. Sent
// once when the controller first asks (or is let in), and again whenever the
// list changes.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "host/sessions/registry.h"
#include "platform/desktop.h"

namespace farlook::host {

std::string monitorsMessage(const std::vector<platform::Monitor>& monitors);

// Sends message on one control channel (when open and it fits); true if sent.
bool sendMonitors(webrtc::DataChannel& channel, const std::string& message);

// Sends message to every controller that asked for the list and may see the
// desktop: all of them when the list changed, else those that have not had
// it yet (let in since they asked). Returns how many.
size_t offerMonitors(Registry& registry, const std::string& message, bool changed);

// Asks the desktop for its monitors every period and, when the list differs
// from the last one, offers it, until stop is requested (never, without a
// stop source).
void watchMonitors(Registry& registry, platform::Desktop& desktop,
                   std::chrono::milliseconds period = std::chrono::seconds(1), std::stop_token stop = {});

}  // namespace farlook::host
