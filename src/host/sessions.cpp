#include "host/sessions.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/log.h"
#include "host/input.h"

namespace farlook::host {
namespace {

std::shared_ptr<const PeerEntry> lookUp(Registry& registry, const std::string& id) {
  std::shared_lock lock(registry.peersMu);
  auto it = registry.peers.find(id);
  return it == registry.peers.end() ? nullptr : it->second;
}

void closeEntry(const std::shared_ptr<const PeerEntry>& entry) {
  if (entry && entry->PC) entry->PC->close();
}

}  // namespace

void onLocalCandidate(const std::string& sessionID, const SendSignal& sendSignal,
                      const std::optional<webrtc::LocalCandidate>& candidate) {
  if (!candidate) return;  // end of gathering: the controller is not told
  IceCandidate record;
  record.Candidate = candidate->Candidate.rfind("candidate:", 0) == 0 ? candidate->Candidate
                                                                      : "candidate:" + candidate->Candidate;
  // The media id the offer really carries; browsers refuse a candidate of
  // a section they do not know.
  record.SDPMid = candidate->SDPMid.empty() ? std::string("0") : candidate->SDPMid;
  record.SDPMLineIndex = 0;
  SignalMsg msg;
  msg.Type = "ice";
  msg.SessionID = sessionID;
  msg.Candidate = std::move(record);
  sendSignal(msg);
}

Sessions::Sessions(Registry& registry, platform::Desktop& desktop, PeerConnectionFactory factory)
    : registry_(registry),
      desktop_(desktop),
      factory_(std::move(factory)),
      serverInput_(std::make_shared<InputQueue>(desktop, "server")),
      controlInput_(std::make_shared<InputQueue>(desktop, "control")) {
  if (!factory_) factory_ = [](const webrtc::Configuration& c) { return webrtc::createPeerConnection(c); };
}

void Sessions::controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                                const SendSignal& sendSignal) {
  const std::string& id = msg.SessionID;
  auto pc = factory_(webrtc::Configuration{iceServers});
  if (!pc) return;

  auto ctrl = pc->createDataChannel("control", webrtc::DataChannelInit{});
  if (ctrl) {
    ctrl->onMessage([queue = controlInput_](std::span<const uint8_t> payload, bool binary) {
      onControlMessage(payload, binary, *queue);
    });
  }
  webrtc::DataChannelInit framesInit;
  framesInit.Ordered = false;
  framesInit.MaxRetransmits = 0;
  auto frames = pc->createDataChannel("frames", framesInit);

  // Bound to the connection it was made on, for the whole life of the session.
  pc->onLocalCandidate([id, sendSignal](const std::optional<webrtc::LocalCandidate>& c) {
    onLocalCandidate(id, sendSignal, c);
  });

  auto entry = std::make_shared<const PeerEntry>(PeerEntry{pc, frames, ctrl});
  {
    std::unique_lock lock(registry_.peersMu);
    auto it = registry_.peers.find(id);
    if (it != registry_.peers.end()) closeEntry(it->second);
    registry_.peers[id] = entry;
  }

  if (auto offer = pc->createOffer(); offer && pc->setLocalDescription(*offer)) {
    auto local = pc->localDescription();
    const webrtc::Description& sent = local ? *local : *offer;
    SignalMsg out;
    out.Type = "offer";
    out.SessionID = id;
    out.SDP = SessionDescription{sent.Type.empty() ? std::string("offer") : sent.Type, sent.SDP};
    sendSignal(out);
  }
  log::line("Controller joined (" + id + ")");
}

void Sessions::answer(const SignalMsg& msg) {
  auto entry = lookUp(registry_, msg.SessionID);
  if (!entry || !entry->PC || !msg.SDP) return;
  entry->PC->setRemoteDescription(webrtc::Description{msg.SDP->Type, msg.SDP->SDP});
}

void Sessions::ice(const SignalMsg& msg) {
  auto entry = lookUp(registry_, msg.SessionID);
  if (!entry || !entry->PC || !msg.Candidate) return;
  entry->PC->addIceCandidate(msg.Candidate->Candidate);
}

void Sessions::controllerLeft(const SignalMsg& msg) {
  {
    std::unique_lock lock(registry_.peersMu);
    auto it = registry_.peers.find(msg.SessionID);
    if (it != registry_.peers.end()) {
      closeEntry(it->second);
      registry_.peers.erase(it);
    }
  }
  log::line("Controller left (" + msg.SessionID + ")");
}

void Sessions::input(const InputEvent& event) { serverInput_->push(event); }

bool Sessions::waitInputIdle(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  return serverInput_->waitIdle(timeout) &&
         controlInput_->waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
}

}  // namespace farlook::host
