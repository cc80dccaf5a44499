#include "webrtc/video/video_track.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "common/base/log.h"
#include "webrtc/sdp/video_sdp.h"
#include "webrtc/video/pacer.h"
#include "webrtc/video/retransmit.h"
#include "webrtc/video/rtcp_reports.h"
#include "webrtc/video/vpx_payload.h"

namespace farlook::webrtc::detail {

#if RTC_ENABLE_MEDIA
namespace {

// The section's media id: the data section of the first offer is "0".
constexpr const char* kMid = "video";
constexpr int kVP8PayloadType = 96;
constexpr int kVP9PayloadType = 98;
constexpr int kColorSpaceExtension = 5;
constexpr int kPlayoutDelayExtension = 6;
// Packets kept for retransmission: about two seconds at 2 Mbit/s, a whole
// key frame at the highest rate.
constexpr size_t kHistory = 2048;
// RTP payloads below the stack's fragment size leave room for the header,
// SRTP's tag and a header extension on any path with the IPv6 minimum MTU.
constexpr size_t kMaxPayload = 1200;

// Frames in, RTP packets out. The format and payload type are fixed by the
// answer, before the first frame.
class VpxPacketizer final : public rtc::RtpPacketizer {
 public:
  explicit VpxPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> config) : rtc::RtpPacketizer(std::move(config)) {}

  void setFormat(VpxFormat format) {
    std::lock_guard lock(mu_);
    payloader_.emplace(format, kMaxPayload, static_cast<uint16_t>(std::random_device{}()));
  }
  // Set on the sending thread right before the frame it describes.
  void setKeyframe(bool keyframe) { keyframe_ = keyframe; }

 protected:
  std::vector<rtc::binary> fragment(rtc::binary data) override {
    std::vector<rtc::binary> out;
    std::lock_guard lock(mu_);
    if (!payloader_) return out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (auto& p : payloader_->payloads({bytes, data.size()}, keyframe_)) {
      const auto* b = reinterpret_cast<const std::byte*>(p.data());
      out.emplace_back(b, b + p.size());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<VpxPayloader> payloader_;
  bool keyframe_ = false;
};

// The last handler of the chain: the frame's RTP packets leave when the
// pacer says, from a thread of its own, instead of all at once. RTCP passes
// straight through, and retransmissions do not come this way.
class PacingHandler final : public rtc::MediaHandler {
 public:
  PacingHandler() : state_(std::make_shared<State>()) {
    state_->worker = std::thread([state = state_] { run(*state); });
  }
  ~PacingHandler() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stop = true;
    }
    state_->wake.notify_all();
    // The last owner may let go of the track from inside a send on the
    // worker itself; the worker then ends on its own, with the state it holds.
    if (state_->worker.get_id() == std::this_thread::get_id())
      state_->worker.detach();
    else
      state_->worker.join();
  }

  void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override {
    std::vector<rtc::message_ptr> media;
    std::vector<size_t> sizes;
    rtc::message_vector control;
    for (auto& m : messages) {
      if (!m) continue;
      if (m->type == rtc::Message::Control) {
        control.push_back(std::move(m));
      } else {
        sizes.push_back(m->size());
        media.push_back(std::move(m));
      }
    }
    messages = std::move(control);
    if (media.empty()) return;
    const auto now = PacketPacer::Clock::now();
    std::lock_guard lock(state_->mu);
    const auto times = state_->pacer.schedule(now, sizes);
    size_t i = 0;
    // What may leave now goes with the call, as before, while nothing waits ahead of it.
    if (state_->queue.empty())
      for (; i < media.size() && times[i] <= now; ++i) messages.push_back(std::move(media[i]));
    if (i == media.size()) return;
    for (; i < media.size(); ++i) state_->queue.push_back({times[i], std::move(media[i]), send});
    state_->wake.notify_all();
  }

 private:
  struct Waiting {
    PacketPacer::Clock::time_point due;
    rtc::message_ptr message;
    rtc::message_callback send;
  };
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Waiting> queue;
    PacketPacer pacer;
    bool stop = false;
    std::thread worker;
  };

  static void run(State& s) {
    std::unique_lock lock(s.mu);
    while (!s.stop) {
      if (s.queue.empty()) {
        s.wake.wait(lock);
        continue;
      }
      const auto due = s.queue.front().due;
      if (PacketPacer::Clock::now() < due) {
        s.wake.wait_until(lock, due);
        continue;
      }
      // Everything due by now, in order, sent outside the lock.
      std::vector<Waiting> ready;
      const auto now = PacketPacer::Clock::now();
      while (!s.queue.empty() && s.queue.front().due <= now) {
        ready.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      lock.unlock();
      for (auto& w : ready) {
        try {
          w.send(std::move(w.message));
        } catch (const std::exception&) {
          // The track closed under the queue: what is left is dropped.
        }
      }
      ready.clear();
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

// Answers the peer's NACKs from a history of what was sent, within the
// bounds of RetransmitBudget (libdatachannel's own responder resends every
// packet asked for, at once). Resends go straight out, not through the pacer.
class NackResponder final : public rtc::MediaHandler {
 public:
  explicit NackResponder(size_t history) : budget_(limitsFor(history)), history_(history) {}

  void setTargetKbps(uint32_t kbps) {
    std::lock_guard lock(mu_);
    budget_.setTargetKbps(kbps);
  }
  void setRoundTrip(std::chrono::milliseconds rtt) {
    std::lock_guard lock(mu_);
    budget_.setRoundTrip(rtt);
  }
  void keyframeStarts() {
    std::lock_guard lock(mu_);
    budget_.keyframeStarts();
  }

  void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
    const auto now = RetransmitBudget::Clock::now();
    std::lock_guard lock(mu_);
    for (const auto& m : messages) {
      if (!m || m->type == rtc::Message::Control || m->size() < sizeof(rtc::RtpHeader)) continue;
      const uint16_t seq = reinterpret_cast<const rtc::RtpHeader*>(m->data())->seqNumber();
      if (packets_.find(seq) == packets_.end()) order_.push_back(seq);
      packets_[seq] = m;
      budget_.onSent(now, seq, m->size());
      while (order_.size() > history_) {
        packets_.erase(order_.front());
        order_.pop_front();
      }
    }
  }

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override {
    std::vector<rtc::message_ptr> resend;
    {
      const auto now = RetransmitBudget::Clock::now();
      std::lock_guard lock(mu_);
      for (const auto& m : messages) {
        if (!m || m->type != rtc::Message::Control) continue;
        size_t p = 0;
        while (p + sizeof(rtc::RtcpNack) <= m->size()) {
          auto* nack = reinterpret_cast<rtc::RtcpNack*>(m->data() + p);
          const size_t length = nack->header.header.lengthInBytes();
          if (length == 0 || p + length > m->size()) break;
          p += length;
          // Transport feedback (205), generic NACK (1).
          if (nack->header.header.payloadType() != 205 || nack->header.header.reportCount() != 1) continue;
          const unsigned int fields = nack->getSeqNoCount();
          for (unsigned int i = 0; i < fields; ++i) {
            for (const uint16_t seq : nack->parts[i].getSequenceNumbers()) {
              const auto it = packets_.find(seq);
              if (it != packets_.end() && budget_.allow(now, seq)) resend.push_back(it->second);
            }
          }
        }
      }
    }
    for (auto& packet : resend) send(packet);
  }

 private:
  static RetransmitBudget::Limits limitsFor(size_t history) {
    RetransmitBudget::Limits l;
    l.History = history;
    return l;
  }

  std::mutex mu_;
  RetransmitBudget budget_;
  const size_t history_;
  std::unordered_map<uint16_t, rtc::message_ptr> packets_;
  std::deque<uint16_t> order_;
};

// The peer's receiver reports about our stream, handed on block by block.
class ReportReader final : public rtc::MediaHandler {
 public:
  ReportReader(uint32_t ssrc, std::function<void(const ReceiverReport&)> onReport)
      : ssrc_(ssrc), onReport_(std::move(onReport)) {}

  void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
    const uint32_t arrival = ntpMiddle(std::chrono::system_clock::now());
    for (const auto& m : messages) {
      if (!m || m->type != rtc::Message::Control) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(m->data());
      for (const ReceiverReport& r : readReceiverReports({bytes, m->size()}, ssrc_, arrival)) onReport_(r);
    }
  }

 private:
  const uint32_t ssrc_;
  const std::function<void(const ReceiverReport&)> onReport_;
};

class Track final : public StackVideoTrack, public std::enable_shared_from_this<Track> {
 public:
  explicit Track(std::vector<std::string> codecs) : codecs_(std::move(codecs)) {}

  ~Track() override {
    if (track_) {
      try {
        track_->resetCallbacks();
      } catch (const std::exception&) {
      }
    }
  }

  bool attach(rtc::PeerConnection& pc) {
    std::random_device random;
    const uint32_t ssrc = random();
    rtc::Description::Video media(kMid, rtc::Description::Direction::SendOnly);
    for (const std::string& c : codecs_) {
      if (c == "VP9") media.addVP9Codec(kVP9PayloadType, std::string("profile-id=0"));
      if (c == "VP8") media.addVP8Codec(kVP8PayloadType);
    }
    // The encoder makes BT.601 of limited range, which receivers do not
    // assume of every stream: this extension says so on each packet.
    media.addExtMap(rtc::Description::Entry::ExtMap(kColorSpaceExtension, kColorSpaceExtensionURI));
    // A picture of the screen is shown as soon as it is decoded: without
    // this, the receiver times its display from its estimate of the sender's
    // clock, which sparse frames (a still screen sends none) can throw off by
    // seconds.
    media.addExtMap(rtc::Description::Entry::ExtMap(kPlayoutDelayExtension, kPlayoutDelayExtensionURI));
    media.addSSRC(ssrc, std::string("farlook"), std::string("farlook-screen"), std::string("screen"));
    track_ = pc.addTrack(media);

    config_ = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "farlook", kVP8PayloadType,
                                                            rtc::RtpPacketizer::VideoClockRate);
    startTimestamp_ = random();
    packetizer_ = std::make_shared<VpxPacketizer>(config_);
    std::weak_ptr<Track> weak = weak_from_this();
    track_->setMediaHandler(packetizer_);
    track_->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config_));
    nack_ = std::make_shared<NackResponder>(kHistory);
    track_->chainMediaHandler(nack_);
    track_->chainMediaHandler(std::make_shared<rtc::PliHandler>([weak] {
      if (auto self = weak.lock()) self->keyframeRequested();
    }));
    track_->chainMediaHandler(std::make_shared<rtc::RembHandler>([weak](unsigned int bps) {
      if (auto self = weak.lock()) self->bitrateEstimated(bps);
    }));
    // Last in the chain, so it sees the peer's RTCP first, as it came.
    track_->chainMediaHandler(std::make_shared<ReportReader>(ssrc, [weak](const ReceiverReport& r) {
      if (auto self = weak.lock()) self->reported(r);
    }));
    track_->chainMediaHandler(std::make_shared<PacingHandler>());
    track_->onClosed([weak] {
      if (auto self = weak.lock()) self->state_ = VideoTrackState::Closed;
    });
    return true;
  }

  void answered(const std::string& sdp) override {
    if (state_ != VideoTrackState::Offered) return;
    const VideoAnswer answer = readVideoAnswer(sdp, kMid, codecs_);
    if (!answer.Accepted) {
      state_ = VideoTrackState::Refused;
      return;
    }
    config_->payloadType = static_cast<uint8_t>(answer.PayloadType);
    if (answer.ColorSpaceExtension > 0) {
      // H.273 codes: BT.601 (SMPTE 170M) primaries, transfer and matrix;
      // range 1 is limited.
      config_->colorSpaceId = static_cast<uint8_t>(answer.ColorSpaceExtension);
      config_->colorPrimaries = 6;
      config_->colorTransfer = 6;
      config_->colorMatrix = 6;
      config_->colorRange = 1;
    }
    if (answer.PlayoutDelayExtension > 0) {
      // In 10 ms units: a minimum of 0 and a maximum of 100 ms put the
      // receiver on its low-latency path, which shows each picture once it
      // is decoded. A maximum of 0 as well (no smoothing at all) decoded
      // fewer frames under loss.
      config_->playoutDelayId = static_cast<uint8_t>(answer.PlayoutDelayExtension);
      config_->playoutDelayMin = 0;
      config_->playoutDelayMax = 10;
    }
    packetizer_->setFormat(answer.Codec == "VP9" ? VpxFormat::VP9 : VpxFormat::VP8);
    {
      std::lock_guard lock(mu_);
      codec_ = answer.Codec;
      kept_ = answer.Kept;
    }
    state_ = VideoTrackState::Accepted;
  }
  bool switchCodec(const std::string& codec) override {
    if (state_ != VideoTrackState::Accepted) return false;
    int pt = -1;
    {
      std::lock_guard lock(mu_);
      if (codec == codec_) return true;
      for (const auto& [name, type] : kept_)
        if (name == codec) pt = type;
      if (pt < 0) return false;
      codec_ = codec;
    }
    // Between frames, never under one.
    std::lock_guard lock(sendMu_);
    config_->payloadType = static_cast<uint8_t>(pt);
    packetizer_->setFormat(codec == "VP9" ? VpxFormat::VP9 : VpxFormat::VP8);
    return true;
  }

  VideoTrackState state() const override { return state_; }

  std::string codec() const override {
    std::lock_guard lock(mu_);
    return codec_;
  }

  bool isOpen() const override {
    if (state_ != VideoTrackState::Accepted || !track_) return false;
    try {
      return track_->isOpen();
    } catch (const std::exception&) {
      return false;
    }
  }

  bool sendFrame(std::span<const uint8_t> frame, std::chrono::microseconds pts, bool keyframe) override {
    if (frame.empty() || !isOpen()) return false;
    // 90 kHz from the capture time, wrapping as RTP timestamps do.
    const auto ticks = static_cast<uint64_t>(pts.count()) * 9 / 100;
    const uint32_t timestamp = startTimestamp_ + static_cast<uint32_t>(ticks);
    std::lock_guard lock(sendMu_);
    try {
      packetizer_->setKeyframe(keyframe);
      // Packets before a key frame are of no use to the receiver once it has that.
      if (keyframe) nack_->keyframeStarts();
      track_->sendFrame(reinterpret_cast<const std::byte*>(frame.data()), frame.size(), rtc::FrameInfo(timestamp));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void onKeyframeRequest(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    keyframeHandler_ = std::move(handler);
  }

  void onBitrateEstimate(std::function<void(uint64_t)> handler) override {
    std::lock_guard lock(mu_);
    bitrateHandler_ = std::move(handler);
  }

  void onReceiverReport(std::function<void(const ReceiverReport&)> handler) override {
    std::lock_guard lock(mu_);
    reportHandler_ = std::move(handler);
  }

  void setTargetBitrate(uint32_t kbps) override {
    if (nack_) nack_->setTargetKbps(kbps);
  }

  void close() override {
    if (state_.exchange(VideoTrackState::Closed) == VideoTrackState::Closed) return;
    {
      std::lock_guard lock(mu_);
      keyframeHandler_ = nullptr;
      bitrateHandler_ = nullptr;
      reportHandler_ = nullptr;
    }
    try {
      if (track_) track_->close();
    } catch (const std::exception&) {
    }
  }

 private:
  void keyframeRequested() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      handler = keyframeHandler_;
    }
    if (handler) handler();
  }

  void bitrateEstimated(unsigned int bps) {
    std::function<void(uint64_t)> handler;
    {
      std::lock_guard lock(mu_);
      handler = bitrateHandler_;
    }
    if (handler) handler(bps);
  }

  void reported(const ReceiverReport& r) {
    if (r.RoundTrip && nack_) nack_->setRoundTrip(*r.RoundTrip);
    std::function<void(const ReceiverReport&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = reportHandler_;
    }
    if (handler) handler(r);
  }

  const std::vector<std::string> codecs_;
  std::shared_ptr<rtc::Track> track_;
  std::shared_ptr<rtc::RtpPacketizationConfig> config_;
  std::shared_ptr<VpxPacketizer> packetizer_;
  std::shared_ptr<NackResponder> nack_;
  uint32_t startTimestamp_ = 0;
  std::atomic<VideoTrackState> state_{VideoTrackState::Offered};

  mutable std::mutex mu_;
  std::string codec_;
  std::vector<std::pair<std::string, int>> kept_;
  std::function<void()> keyframeHandler_;
  std::function<void(uint64_t)> bitrateHandler_;
  std::function<void(const ReceiverReport&)> reportHandler_;
  std::mutex sendMu_;
};

}  // namespace

std::shared_ptr<StackVideoTrack> addVideoTrack(rtc::PeerConnection& pc, const std::vector<std::string>& codecs) {
  std::vector<std::string> known;
  for (const std::string& c : codecs) {
    std::string name;
    for (char ch : c) name.push_back(static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch));
    if ((name == "VP8" || name == "VP9") && std::find(known.begin(), known.end(), name) == known.end())
      known.push_back(name);
  }
  if (known.empty()) return nullptr;
  auto track = std::make_shared<Track>(std::move(known));
  try {
    track->attach(pc);
  } catch (const std::exception& e) {
    log::line(std::string("Video track refused by the stack: ") + e.what());
    return nullptr;
  }
  return track;
}

#else

// A stack built without media carries no video: the session keeps JPEG.
std::shared_ptr<StackVideoTrack> addVideoTrack(rtc::PeerConnection&, const std::vector<std::string>&) {
  return nullptr;
}

#endif

}  // namespace farlook::webrtc::detail
