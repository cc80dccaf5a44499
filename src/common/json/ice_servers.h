#pragma once
// The optional "iceServers" member that a signaling server may add to
// "controller_joined": relays (with their credentials) for that one session.
#include <string>
#include <string_view>
#include <vector>

namespace farlook {

// RTCIceServer, as far as the host uses it.
struct IceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct SignalMsg;

// The "iceServers" of one payload that decodeSignalMsg accepted, read with
// the envelope's rules (member names without regard to letter case, the last
// of several winning). Entries that are malformed are left out, as is the
// member when it is not an array; the list is bounded, since it comes from
// the network.
std::vector<IceServer> readIceServers(std::string_view payload);
// The same from the message decodeSignalMsg made of that payload.
std::vector<IceServer> readIceServers(const SignalMsg& msg);

}  // namespace farlook
