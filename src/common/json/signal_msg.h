#pragma once
// The envelope of every signaling message and of every control-channel
// message, with its JSON writer and reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/ice_servers.h"
#include "common/json/json_value.h"

namespace farlook {

// RTCSessionDescriptionInit. Type is one of "offer", "pranswer", "answer",
// "rollback" (lower case once read), or empty when the member was absent.
struct SessionDescription {
  std::string Type;
  std::string SDP;
};

// RTCIceCandidateInit; an absent optional is written as null.
struct IceCandidate {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
};

// One remote input event.
struct InputEvent {
  std::string Kind;
  double X = 0;
  double Y = 0;
  int64_t Button = 0;
  int64_t DX = 0;
  int64_t DY = 0;
  std::string Key;
  std::string Code;
  std::string Text;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
};

struct SignalMsg {
  std::string Type;
  std::string SessionID;
  std::optional<SessionDescription> SDP;
  std::optional<IceCandidate> Candidate;
  std::optional<InputEvent> Event;
  int64_t T = 0;
  int64_t Viewers = 0;
  // "controller_joined" only: relays for that session, which the read loop
  // takes from the payload with readIceServers; never written.
  std::vector<IceServer> IceServers;
  // The members of the control and files channels' own messages, read in
  // the same pass: "text" (a clipboard message's text), "options"
  // (frame_options), and "name", "size", "sha256" and "reason" (files).
  // They are no fields of the envelope: whatever their value, the envelope
  // stays decodable, and whoever reads them judges the value. The last one
  // named wins, letter case ignored as for every member. Never written.
  std::optional<json::Value> Text;
  std::optional<json::Value> Options;
  std::optional<json::Value> Name;
  std::optional<json::Value> Size;
  std::optional<json::Value> SHA256;
  std::optional<json::Value> Reason;
  // "iceServers" as it came, read in the same pass for readIceServers.
  std::optional<json::Value> IceServerList;
};

// The payload of one WebSocket text message: the JSON object and a line feed.
std::string encodeSignalMsg(const SignalMsg& msg);

// Reads one payload (text or binary alike); nullopt when it is undecodable.
std::optional<SignalMsg> decodeSignalMsg(std::string_view payload);

}  // namespace farlook
