#include "host/frames/video_road.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/base/log.h"

namespace farlook::host {
namespace {

// The codecs a road can carry, by name in any letter case. Apart from the
// encoders' own table so that the road links without them.
std::optional<VideoCodec> codecNamed(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (up == "VP8") return VideoCodec::VP8;
  if (up == "VP9") return VideoCodec::VP9;
  return std::nullopt;
}

}  // namespace

uint32_t defaultVideoKbps(int64_t width, int64_t height, int64_t fps) {
  const int64_t rate = std::max<int64_t>(fps, 1);
  const int64_t kbps = std::max<int64_t>(width, 0) * std::max<int64_t>(height, 0) * rate / 10000;
  return static_cast<uint32_t>(std::clamp<int64_t>(kbps, kVideoFloorKbps, kVideoCeilingKbps));
}

VideoRoad::VideoRoad(std::string sessionID, std::weak_ptr<webrtc::PeerConnection> pc, SendSignal sendSignal)
    : id_(std::move(sessionID)), pc_(std::move(pc)), sendSignal_(std::move(sendSignal)) {}

VideoRoad::~VideoRoad() = default;

void VideoRoad::want(const std::vector<std::string>& codecs) {
  std::vector<std::string> known;
  for (const std::string& c : codecs)
    if (auto codec = codecNamed(c)) known.emplace_back(*codec == VideoCodec::VP8 ? "VP8" : "VP9");
  bool start = false;
  {
    std::lock_guard lock(mu_);
    wanted_ = known;
    start = !known.empty() && !track_ && !offering_ && !failed_;
    if (start) offering_ = true;
    // Back to video after JPEG: the picture starts again from a key frame.
    if (known.empty()) wasActive_ = false;
  }
  if (!start) return;
  // The offer is made away from the stack's thread this runs on.
  std::thread([self = shared_from_this(), known] { self->offer(known); }).detach();
}

void VideoRoad::offer(const std::vector<std::string>& codecs) {
  auto pc = pc_.lock();
  std::shared_ptr<webrtc::VideoTrack> track = pc ? pc->addVideoTrack(codecs) : nullptr;
  std::optional<webrtc::Description> offer;
  if (track) offer = pc->createOffer();
  {
    std::lock_guard lock(mu_);
    offering_ = false;
    if (track && offer) track_ = track;
  }
  if (!pc) return;  // the session has ended
  if (!track || !offer) {
    fallBack("the video track could not be offered");
    return;
  }
  std::weak_ptr<VideoRoad> weak = weak_from_this();
  track->onKeyframeRequest([weak] {
    if (auto self = weak.lock()) self->peerAsked_ = true;
  });
  track->onBitrateEstimate([weak](uint64_t bps) {
    if (auto self = weak.lock()) self->estimated(bps);
  });
  track->onReceiverReport([weak](const webrtc::ReceiverReport& r) {
    if (auto self = weak.lock()) self->reported(r);
  });
  SignalMsg out;
  out.Type = "offer";
  out.SessionID = id_;
  out.SDP = SessionDescription{offer->Type.empty() ? std::string("offer") : offer->Type, offer->SDP};
  sendSignal_(out);
}

void VideoRoad::answered() {
  std::shared_ptr<webrtc::VideoTrack> track;
  {
    std::lock_guard lock(mu_);
    track = track_;
  }
  if (!track) return;
  switch (track->state()) {
    case webrtc::VideoTrackState::Accepted:
      break;
    case webrtc::VideoTrackState::Refused:
      fallBack("the controller's answer refused video");
      break;
    default:
      break;
  }
}

std::optional<VideoCodec> VideoRoad::activeCodec() {
  std::shared_ptr<webrtc::VideoTrack> track;
  {
    std::lock_guard lock(mu_);
    if (failed_ || wanted_.empty() || !track_) return std::nullopt;
    track = track_;
  }
  const auto state = track->state();
  if (state == webrtc::VideoTrackState::Closed) {
    fallBack("the video track closed");
    return std::nullopt;
  }
  if (!track->isOpen()) return std::nullopt;
  const auto codec = codecNamed(track->codec());
  if (!codec) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!wasActive_) {
    wasActive_ = true;
    keyframe_ = true;
  }
  return codec;
}

bool VideoRoad::send(const EncodedVideoFrame& frame, std::chrono::microseconds pts, RateClock::time_point now) {
  std::shared_ptr<webrtc::VideoTrack> track;
  {
    std::lock_guard lock(mu_);
    track = track_;
  }
  if (!track || !track->sendFrame(frame.Data, pts, frame.Keyframe)) return false;
  std::lock_guard lock(rateMu_);
  if (rate_) rate_->onSent(now, frame.Data.size());
  if (frame.Keyframe) peerKeys_.onKeyframeSent(now);
  return true;
}

bool VideoRoad::takeKeyframeRequest(RateClock::time_point now) {
  const bool ours = keyframe_.exchange(false);
  std::lock_guard lock(rateMu_);
  const auto rtt = rate_ ? rate_->lastRoundTrip() : std::nullopt;
  // The peer's request counts from the tick that notices it, on the loop's clock.
  if (peerAsked_.exchange(false)) peerKeys_.onRequest(now, rtt);
  return peerKeys_.take(now, rtt) || ours;
}

VideoPlan VideoRoad::plan(int64_t sourceWidth, int64_t sourceHeight, int64_t maxWidth, int64_t fps,
                          RateClock::time_point now) {
  const int rate = static_cast<int>(std::clamp<int64_t>(fps, 1, 240));
  std::lock_guard lock(rateMu_);
  // Until the peer has said anything of the link, the start is only a guess
  // for the picture: a new picture (the user's choice changed) gets its own.
  if (rate_ && !rate_->heard() && (maxWidth != limits_.first || rate != limits_.second)) rate_.reset();
  limits_ = {maxWidth, rate};
  if (!rate_) {
    RateControlConfig config;
    config.FloorKbps = kVideoFloorKbps;
    config.CeilingKbps = kVideoCeilingKbps;
    config.SourceWidth = sourceWidth;
    config.SourceHeight = sourceHeight;
    config.MaxWidth = maxWidth;
    config.MaxFPS = rate;
    const int64_t w = maxWidth > 0 ? std::min(maxWidth, sourceWidth) : sourceWidth;
    const int64_t h = sourceWidth > 0 ? sourceHeight * w / sourceWidth : sourceHeight;
    config.StartKbps = defaultVideoKbps(w, h, rate);
    rate_.emplace(config, now);
    if (estimateBps_ > 0) rate_->onRemb(now, estimateBps_);
  } else {
    rate_->setLimits(maxWidth, rate, now);
    rate_->setSource(sourceWidth, sourceHeight, now);
  }
  VideoPlan out{rate_->targetKbps(), rate_->picture()};
  if (out.Kbps != planned_.load()) {
    std::shared_ptr<webrtc::VideoTrack> track;
    {
      std::lock_guard trackLock(mu_);
      track = track_;
    }
    if (track) track->setTargetBitrate(out.Kbps);
  }
  planned_ = out.Kbps;
  if (!(out.Picture == logged_)) {
    // A new rung of the picture ladder: said once, for whoever reads the log.
    if (logged_.Width != 0)
      log::line("Video for controller " + id_ + ": " + std::to_string(out.Picture.Width) + "x" +
                std::to_string(out.Picture.Height) + " at " + std::to_string(out.Picture.FPS) + " fps, " +
                std::to_string(out.Kbps) + " kbit/s");
    logged_ = out.Picture;
  }
  return out;
}

void VideoRoad::reported(const webrtc::ReceiverReport& report, RateClock::time_point now) {
  std::lock_guard lock(rateMu_);
  if (rate_) rate_->onReceiverReport(now, report.FractionLost, report.RoundTrip);
}

void VideoRoad::estimated(uint64_t bps, RateClock::time_point now) {
  std::lock_guard lock(rateMu_);
  estimateBps_ = bps;
  if (rate_) rate_->onRemb(now, bps);
}

bool VideoRoad::switchCodec(VideoCodec codec, const std::string& why) {
  std::shared_ptr<webrtc::VideoTrack> track;
  {
    std::lock_guard lock(mu_);
    track = track_;
  }
  const std::string name = codec == VideoCodec::VP8 ? "VP8" : "VP9";
  if (!track || track->codec() == name || !track->switchCodec(name)) return false;
  keyframe_ = true;
  log::line("Video for controller " + id_ + " goes " + name + " (" + why + ")");
  return true;
}

void VideoRoad::fail(const std::string& why) { fallBack(why); }

void VideoRoad::fallBack(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
  }
  log::line("Video for controller " + id_ + " is off (" + why + "): JPEG frames go on");
}

}  // namespace farlook::host
