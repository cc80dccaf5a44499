// libFuzzer target: the host's whole message dispatch. The input is a run of
// messages, each one either from the signaling server (through the read
// loop's dispatch into the real session handlers) or from a controller on the
// control channel of one of the sessions made so far. The WebRTC stack is a
// fake that records and answers at once (it hands out a local candidate when
// the offer is applied and reports state changes when told), the desktop a
// fake that counts. Checked after every message: the registry holds exactly
// the sessions that the messages so far leave open, and everything the host
// sends reads back.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/signaling/dispatch.h"
#include "host/sessions/registry.h"
#include "host/controllers/sessions.h"

namespace farlook::webrtc {
// The harness always hands Sessions its own factory; the real stack is not
// linked in.
void initialize() {}
std::shared_ptr<PeerConnection> createPeerConnection(const Configuration&) { return nullptr; }
}  // namespace farlook::webrtc

namespace {

using namespace farlook;
using namespace farlook::host;

class CountingDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1920, 1080}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t, int32_t) override { ++calls; }
  void mouseEvent(uint32_t flags, int32_t) override {
    ++calls;
    constexpr uint32_t kDown[] = {platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_RIGHTDOWN,
                                  platform::MOUSEEVENTF_MIDDLEDOWN};
    for (uint32_t d : kDown) {
      if (flags & d) note(0x10000 + d, true);
      if (flags & (d << 1)) note(0x10000 + d, false);  // each release flag is its press flag's double
    }
  }
  void keybdEvent(uint8_t vk, uint32_t flags) override {
    ++calls;
    note(vk, (flags & platform::KEYEVENTF_KEYUP) == 0);
  }
  void sendInput(std::span<const platform::keybdInput> r) override {
    if (r.empty()) std::abort();  // a character is always at least one record
    ++calls;
    for (const auto& k : r) {
      const bool unicode = k.DwFlags & platform::KEYEVENTF_UNICODE;
      note(unicode ? 0x20000 + k.WScan : k.WVk, (k.DwFlags & platform::KEYEVENTF_KEYUP) == 0);
    }
  }
  // Whether any key or button is down on the desktop.
  bool anyDown() {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [key, down] : held)
      if (down) return true;
    return false;
  }
  std::atomic<uint64_t> calls{0};

 private:
  void note(uint32_t key, bool down) {
    std::lock_guard<std::mutex> lock(mu);
    held[key] = down;
  }
  std::mutex mu;
  std::map<uint32_t, bool> held;
};

class Channel final : public webrtc::DataChannel {
 public:
  webrtc::ReadyState readyState() const override { return webrtc::ReadyState::Open; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 65535; }
  bool send(const webrtc::SharedBytes&) override { return true; }
  void onMessage(webrtc::MessageHandler h) override { handler = std::move(h); }
  webrtc::MessageHandler handler;
};

class Peer final : public webrtc::PeerConnection {
 public:
  std::shared_ptr<webrtc::DataChannel> createDataChannel(const std::string&, const webrtc::DataChannelInit&) override {
    if (closed) std::abort();
    auto ch = std::make_shared<Channel>();
    channels.push_back(ch);
    return ch;
  }
  void onLocalCandidate(webrtc::CandidateHandler h) override { candidates = std::move(h); }
  void onStateChange(webrtc::StateHandler h) override { states = std::move(h); }
  std::optional<webrtc::Description> createOffer() override {
    if (failOffer) return std::nullopt;
    return webrtc::Description{"offer", "v=0\r\n"};
  }
  bool setLocalDescription(const webrtc::Description&) override {
    // The stack gathers as soon as the offer is applied; a candidate may
    // reach the signaling connection before the offer does.
    if (candidates) {
      candidates(webrtc::LocalCandidate{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0});
      candidates(std::nullopt);
    }
    return true;
  }
  std::optional<webrtc::Description> localDescription() override { return webrtc::Description{"offer", "v=0\r\n"}; }
  bool setRemoteDescription(const webrtc::Description& d) override { return d.Type == "answer" && !closed; }
  bool addIceCandidate(const std::string&) override { return !closed; }
  void close() override { closed = true; }

  std::vector<std::shared_ptr<Channel>> channels;
  webrtc::CandidateHandler candidates;
  webrtc::StateHandler states;
  bool failOffer = false;
  bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingDesktop desktop;
  Registry registry;
  std::vector<std::shared_ptr<Peer>> made;
  bool refuseNext = false;
  auto owned = std::make_unique<Sessions>(
      registry, desktop, [&](const webrtc::Configuration& c) -> std::shared_ptr<webrtc::PeerConnection> {
        if (c.IceServers.empty()) std::abort();
        if (refuseNext) return nullptr;
        auto pc = std::make_shared<Peer>();
        made.push_back(pc);
        return pc;
      });
  Sessions& sessions = *owned;
  std::mutex sentMu;
  size_t sent = 0;
  SendSignal sendSignal = [&](const SignalMsg& m) {
    // What the host sends must read back as what it meant.
    std::string bytes = encodeSignalMsg(m);
    auto back = decodeSignalMsg(bytes);
    if (!back || back->Type != m.Type || back->SessionID != m.SessionID) std::abort();
    std::lock_guard<std::mutex> lock(sentMu);
    ++sent;
  };
  const std::vector<std::string> ice{"stun:stun.example.net:3478"};
  // The sessions the messages so far leave open, as the registry must hold them.
  std::set<std::string> open;

  // Records are separated by 0x1E; a record's first byte picks its road and
  // what the fake stack does, the rest is the payload.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t end = in.find('\x1e');
    std::string_view record = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (record.empty()) continue;
    const uint8_t how = static_cast<uint8_t>(record[0]);
    const std::string_view payload = record.substr(1);
    if ((how & 3) == 3 && !made.empty()) {
      // A controller's message on the control channel of a session made earlier.
      auto& pc = made[(how >> 2) % made.size()];
      if (!pc->channels.empty() && pc->channels[0]->handler)
        pc->channels[0]->handler({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, how & 4);
      continue;
    }
    if ((how & 3) == 2 && !made.empty()) {
      // The stack reports a state change of a session made earlier.
      auto& pc = made[(how >> 2) % made.size()];
      if (pc->states) pc->states(static_cast<webrtc::PeerState>((how >> 4) % 6));
      continue;
    }
    refuseNext = how & 4;
    const size_t before = made.size();
    dispatchSignal(payload, sessions, ice, sendSignal);
    if (auto msg = decodeSignalMsg(payload)) {
      if (msg->Type == "controller_joined" && made.size() > before) open.insert(msg->SessionID);
      if (msg->Type == "controller_left") open.erase(msg->SessionID);
    }
    // Sessions may also end on their own (a failed connection); the registry
    // never holds one that the messages closed, nor one never announced.
    std::shared_lock lock(registry.peersMu);
    for (const auto& [id, entry] : registry.peers) {
      if (!open.count(id)) std::abort();
      if (!entry || !entry->PC) std::abort();
    }
  }
  // Everything handed to injection is injected in the end.
  if (!sessions.waitInputIdle(std::chrono::seconds(30))) std::abort();
  // Once every road has ended, whatever they pressed has been let go of.
  sessions.connectionEnded();
  sessions.endAll();
  owned.reset();
  if (desktop.anyDown()) std::abort();
  return 0;
}
