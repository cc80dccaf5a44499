#pragma once
// Controller sessions: one WebRTC peer connection per controller, kept in the
// registry, driven by the signaling messages.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/desktop/clipboard_bridge.h"
#include "host/desktop/file_transfer.h"
#include "host/sessions/gate.h"
#include "host/input/input_queue.h"
#include "host/sessions/registry.h"
#include "host/signaling/signal_handlers.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"

namespace farlook::host {

// The local-candidate handler of one session: sends the candidate as an
// "ice" message through the sendSignal the session was created with; the end
// of gathering (no candidate) sends nothing.
void onLocalCandidate(const std::string& sessionID, const SendSignal& sendSignal,
                      const std::optional<webrtc::LocalCandidate>& candidate);

using PeerConnectionFactory = std::function<std::shared_ptr<webrtc::PeerConnection>(const webrtc::Configuration&)>;

// More sessions than this are refused: each holds sockets and memory, and a
// burst of announcements must not exhaust the process.
inline constexpr std::size_t kMaxSessions = 32;
// A control message larger than this is refused before it is read: the
// largest one a controller has reason to send is a clipboard text of
// platform::kClipboardLimit bytes, which JSON may escape six bytes to one,
// in its envelope. The offer lets a peer send far more.
inline constexpr std::size_t kMaxControlMessage = platform::kClipboardLimit * 6 + 4096;
// What the stack keeps of one incoming message on any channel: a larger one
// reaches the handlers cut to this size, still above every channel's limit,
// and is refused there. The margin lets a message a little too large be told
// by its true size.
inline constexpr std::size_t kIncomingMessageLimit = kMaxControlMessage + 64 * 1024;
// A session whose connection has not come up this long after its offer is
// ended, as one whose connection failed or closed is.
inline constexpr std::chrono::seconds kConnectTimeout{30};

class SessionReaper;

class Sessions : public SignalHandlers {
 public:
  // factory defaults to webrtc::createPeerConnection. Controllers'
  // clipboard texts go to clipboard (dropped without one).
  Sessions(Registry& registry, platform::Desktop& desktop, PeerConnectionFactory factory = {},
           std::chrono::milliseconds connectTimeout = kConnectTimeout, ClipboardSink clipboard = {});
  ~Sessions() override;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  void controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                        const SendSignal& sendSignal) override;
  void answer(const SignalMsg& msg) override;
  void ice(const SignalMsg& msg) override;
  void controllerLeft(const SignalMsg& msg) override;
  // Queued for injection; returns at once.
  void input(const InputEvent& event) override;
  // The server's road lets go of what it holds down.
  void connectionEnded() override;
  // The same, unless that session may not drive: then dropped.
  void sessionInput(const std::string& sessionID, const InputEvent& event) override;

  // Files from controllers larger than this are refused, from the next
  // session on; 0 or less takes only empty files.
  void setFileSizeLimit(int64_t bytes) { fileSizeLimit_ = bytes < 0 ? 0 : static_cast<uint64_t>(bytes); }

  // Waits until the input received so far, on every road, has been injected.
  bool waitInputIdle(std::chrono::milliseconds timeout);
  // Ends every session, each told so on its control channel first, and
  // refuses new controllers for kRefuseAfterEnd or until the gate allows
  // again (the host's notice window has buttons for both).
  void endAll();
  // Ends the session registered under id if it is still that entry: the
  // controller is told {"type":"session_ended","reason":reason} on its
  // control channel, and the connection is closed a moment later so that
  // the message gets there.
  void end(const std::string& id, const std::shared_ptr<const PeerEntry>& which, const std::string& reason);

  // What the person at the desktop decided; shared with the notice.
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  Registry& registry_;
  platform::Desktop& desktop_;
  PeerConnectionFactory factory_;
  const ClipboardSink clipboard_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<SessionReaper> reaper_;
  // One worker per road: "input" from the server here, and each session's
  // control channel its own (in its registry entry, and kept alive by the
  // channel's handler), so that one controller's typing holds up nobody else.
  std::shared_ptr<InputQueue> serverInput_;
  std::atomic<uint64_t> fileSizeLimit_{kDefaultFileSizeLimit};
};

}  // namespace farlook::host
