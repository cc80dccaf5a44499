#pragma once
// Controller sessions: one WebRTC peer connection per controller, kept in the
// registry, driven by the signaling messages.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/input_queue.h"
#include "host/registry.h"
#include "host/signal_handlers.h"
#include "platform/desktop.h"

namespace farlook::host {

// The local-candidate handler of one session: sends the candidate as an
// "ice" message through the sendSignal the session was created with; the end
// of gathering (no candidate) sends nothing.
void onLocalCandidate(const std::string& sessionID, const SendSignal& sendSignal,
                      const std::optional<webrtc::LocalCandidate>& candidate);

using PeerConnectionFactory =
    std::function<std::shared_ptr<webrtc::PeerConnection>(const webrtc::Configuration&)>;

class Sessions : public SignalHandlers {
 public:
  // factory defaults to webrtc::createPeerConnection
  Sessions(Registry& registry, platform::Desktop& desktop, PeerConnectionFactory factory = {});

  void controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                        const SendSignal& sendSignal) override;
  void answer(const SignalMsg& msg) override;
  void ice(const SignalMsg& msg) override;
  void controllerLeft(const SignalMsg& msg) override;
  // Queued for injection; returns at once.
  void input(const InputEvent& event) override;

  // Waits until the input of both roads received so far has been injected.
  bool waitInputIdle(std::chrono::milliseconds timeout);

 private:
  Registry& registry_;
  platform::Desktop& desktop_;
  PeerConnectionFactory factory_;
  // One worker per road: "input" from the server, and every control channel
  // (whose handlers keep theirs alive).
  std::shared_ptr<InputQueue> serverInput_;
  std::shared_ptr<InputQueue> controlInput_;
};

}  // namespace farlook::host
