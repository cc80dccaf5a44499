#pragma once
// The controller registry shared by the signaling task (its only writer) and
// the frame loop (which walks it on every tick).
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "webrtc/peer_connection.h"

namespace farlook::host {

// Built whole before it is inserted and never changed afterwards.
struct PeerEntry {
  std::shared_ptr<webrtc::PeerConnection> PC;
  std::shared_ptr<webrtc::DataChannel> FramesDC;
  std::shared_ptr<webrtc::DataChannel> CtrlDC;
};

using Peers = std::unordered_map<std::string, std::shared_ptr<const PeerEntry>>;

struct Registry {
  std::shared_mutex peersMu;
  Peers peers;
};

}  // namespace farlook::host
