#pragma once
// The controller registry shared by the signaling task (its only writer) and
// the frame loop (which walks it on every tick).
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "host/sessions/session_state.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

class FileSlot;
class InputQueue;
class VideoRoad;

// Built whole before it is inserted and never changed afterwards; what does
// change during a session lives in Session, which guards itself.
struct PeerEntry {
  std::shared_ptr<webrtc::PeerConnection> PC;
  std::shared_ptr<webrtc::DataChannel> FramesDC;
  std::shared_ptr<webrtc::DataChannel> CtrlDC;
  std::shared_ptr<SessionState> Session;  // null: a controller of the plain stream
  std::shared_ptr<InputQueue> Input;      // the control channel's own road
  std::shared_ptr<VideoRoad> Video;       // null for a controller of the plain stream
  std::shared_ptr<FileSlot> Files;        // null for a controller of the plain stream
};

using Peers = std::unordered_map<std::string, std::shared_ptr<const PeerEntry>>;

struct Registry {
  std::shared_mutex peersMu;
  Peers peers;
};

}  // namespace farlook::host
