#pragma once
// What tests read back from a connection of the real stack: the STUN
// servers it was configured with ("host:port") and the address its ICE agent
// is bound to. Empty for any other implementation.
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace farlook::webrtc::testing {

std::vector<std::string> iceServerHosts(const PeerConnection& pc);
std::optional<std::string> bindAddress(const PeerConnection& pc);

}  // namespace farlook::webrtc::testing
