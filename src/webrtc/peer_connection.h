#pragma once
// A small WebRTC surface for the host: peer connections with data channels.
// The libdatachannel implementation lives in this folder and is the only
// code that includes libdatachannel; the rest of the program (and its unit
// tests, with fakes) sees only these interfaces.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace farlook::webrtc {

enum class ReadyState { Connecting, Open, Closing, Closed };

// RTCPeerConnectionState, as far as the host tells the states apart.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// A relay for one peer connection; only TURN over UDP is used.
struct TurnServer {
  std::string URL;  // "turn:host:port?transport=udp"
  std::string Username;
  std::string Credential;
};

struct Configuration {
  std::vector<std::string> IceServers;  // "stun:host:port"
  std::vector<TurnServer> TurnServers;
  // What the stack keeps of one incoming message (0: as much as the offer
  // lets a peer send). The rest of a larger one is dropped as it arrives, and
  // the handler is given what was kept: it sees a message of this size.
  std::size_t IncomingMessageLimit = 0;
};

// RTCDataChannelInit, as far as the host uses it.
struct DataChannelInit {
  bool Ordered = true;
  std::optional<uint16_t> MaxRetransmits;
};

struct Description {
  std::string Type;  // "offer", "answer", ...
  std::string SDP;
};

// A local candidate as the stack renders it.
struct LocalCandidate {
  std::string Candidate;  // "candidate:..."
  std::string SDPMid;     // the media id the offer really carries
  uint16_t SDPMLineIndex = 0;
};

// payload, and whether the peer sent it as binary
using MessageHandler = std::function<void(std::span<const uint8_t> payload, bool binary)>;
// nullopt marks the end of gathering
using CandidateHandler = std::function<void(const std::optional<LocalCandidate>&)>;
// Called on a thread of the stack, never from inside close().
using StateHandler = std::function<void(PeerState)>;

// Immutable bytes shared by every send of one frame.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Open only once the channel is usable for this peer (for the host: also
  // after the peer's DTLS certificate matched its answer).
  virtual ReadyState readyState() const = 0;
  virtual uint64_t bufferedAmount() const = 0;
  // The largest message the peer takes, from its answer (65535 until then,
  // and when the answer states none).
  virtual uint64_t maxMessageSize() const = 0;
  // Queues one binary message; false when not open or larger than the
  // peer's maximum message size (nothing is queued then).
  virtual bool send(const SharedBytes& data) = 0;
  // The same as a text message, for channels that carry both (the files
  // channel's JSON beside its binary chunks). Fakes may take it as binary.
  virtual bool sendText(const std::string& text) {
    return send(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
  }
  virtual void onMessage(MessageHandler handler) = 0;
};

// What became of a video track offered to the peer.
enum class VideoTrackState {
  Offered,   // in an offer, no answer yet
  Accepted,  // the answer took it; frames go out once the track is open
  Refused,   // the answer rejected the section or kept none of its codecs
  Closed,    // closed by us, or the connection ended
};

// A send-only video track: encoded frames in, RTP with its RTCP out. The
// stack answers retransmission requests from a history of what was sent and
// sends sender reports by itself.
// What the peer's RTCP says of our video stream, one report block.
struct ReceiverReport {
  double FractionLost = 0;  // of our packets since the last report, 0..1
  // From the sender report the block answers (LSR and DLSR); none when the
  // peer has had no sender report yet.
  std::optional<std::chrono::milliseconds> RoundTrip;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual VideoTrackState state() const = 0;
  // The codec the answer took, "VP8" or "VP9"; empty before.
  virtual std::string codec() const = 0;
  // Accepted and open for media.
  virtual bool isOpen() const = 0;
  // From the next frame on, sends in another codec that the answer kept
  // ("VP8"), with no new offer; that frame must be a key frame. False when
  // the answer kept no such codec.
  virtual bool switchCodec(const std::string& /*codec*/) { return false; }
  // One encoded frame, with its capture time; false when not open.
  virtual bool sendFrame(std::span<const uint8_t> frame, std::chrono::microseconds pts, bool keyframe) = 0;
  // The peer lost the picture (PLI or FIR): the next frame should be a key
  // frame. Called on a thread of the stack.
  virtual void onKeyframeRequest(std::function<void()> handler) = 0;
  // The peer's estimate of the bandwidth it receives (REMB), in bit/s.
  // Called on a thread of the stack.
  virtual void onBitrateEstimate(std::function<void(uint64_t bps)> handler) = 0;
  // Each report block about this track in the peer's RTCP (loss, round
  // trip). Called on a thread of the stack.
  virtual void onReceiverReport(std::function<void(const ReceiverReport&)> handler) = 0;
  // The bitrate frames are encoded at, in kbit/s: retransmissions are held
  // to a share of it.
  virtual void setTargetBitrate(uint32_t /*kbps*/) {}
  virtual void close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) = 0;
  virtual void onLocalCandidate(CandidateHandler handler) = 0;
  virtual void onStateChange(StateHandler handler) = 0;
  virtual std::optional<Description> createOffer() = 0;
  virtual bool setLocalDescription(const Description& d) = 0;
  virtual std::optional<Description> localDescription() = 0;
  virtual bool setRemoteDescription(const Description& d) = 0;
  // "candidate:..." or the bare attribute value; an empty one adds nothing.
  virtual bool addIceCandidate(const std::string& candidate) = 0;
  virtual void close() = 0;
  // Adds a send-only video track offering these codecs ("VP9", "VP8"), in
  // order of preference; the next createOffer carries it, and the answer to
  // that offer settles it. One per connection: a second call returns the
  // first track while it is not closed. nullptr when the stack cannot.
  virtual std::shared_ptr<VideoTrack> addVideoTrack(const std::vector<std::string>& /*codecs*/) { return nullptr; }
};

// Once per process, before the first peer connection.
void initialize();

// nullptr when the stack refuses.
std::shared_ptr<PeerConnection> createPeerConnection(const Configuration& config);

}  // namespace farlook::webrtc
