#include "webrtc/video_track.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <random>

#include "common/log.h"
#include "webrtc/video_sdp.h"
#include "webrtc/vpx_payload.h"

namespace farlook::webrtc::detail {

#if RTC_ENABLE_MEDIA
namespace {

// The section's media id: the data section of the first offer is "0".
constexpr const char* kMid = "video";
constexpr int kVP8PayloadType = 96;
constexpr int kVP9PayloadType = 98;
constexpr int kColorSpaceExtension = 5;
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
  explicit VpxPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> config)
      : rtc::RtpPacketizer(std::move(config)) {}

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
    media.addSSRC(ssrc, std::string("farlook"), std::string("farlook-screen"), std::string("screen"));
    track_ = pc.addTrack(media);

    config_ = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "farlook", kVP8PayloadType,
                                                            rtc::RtpPacketizer::VideoClockRate);
    startTimestamp_ = random();
    packetizer_ = std::make_shared<VpxPacketizer>(config_);
    std::weak_ptr<Track> weak = weak_from_this();
    track_->setMediaHandler(packetizer_);
    track_->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config_));
    track_->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>(kHistory));
    track_->chainMediaHandler(std::make_shared<rtc::PliHandler>([weak] {
      if (auto self = weak.lock()) self->keyframeRequested();
    }));
    track_->chainMediaHandler(std::make_shared<rtc::RembHandler>([weak](unsigned int bps) {
      if (auto self = weak.lock()) self->bitrateEstimated(bps);
    }));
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
    packetizer_->setFormat(answer.Codec == "VP9" ? VpxFormat::VP9 : VpxFormat::VP8);
    {
      std::lock_guard lock(mu_);
      codec_ = answer.Codec;
    }
    state_ = VideoTrackState::Accepted;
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

  void close() override {
    if (state_.exchange(VideoTrackState::Closed) == VideoTrackState::Closed) return;
    {
      std::lock_guard lock(mu_);
      keyframeHandler_ = nullptr;
      bitrateHandler_ = nullptr;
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

  const std::vector<std::string> codecs_;
  std::shared_ptr<rtc::Track> track_;
  std::shared_ptr<rtc::RtpPacketizationConfig> config_;
  std::shared_ptr<VpxPacketizer> packetizer_;
  uint32_t startTimestamp_ = 0;
  std::atomic<VideoTrackState> state_{VideoTrackState::Offered};

  mutable std::mutex mu_;
  std::string codec_;
  std::function<void()> keyframeHandler_;
  std::function<void(uint64_t)> bitrateHandler_;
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
