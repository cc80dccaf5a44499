#pragma once
// The video road of one controller session: a send-only video track added
// by a second offer when the controller asks for it, beside the JPEG frames
// on the data channel. The session's frames stay JPEG until the track is
// open; when the answer refuses the track, or the track fails, they are
// JPEG again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/codec/rate_control.h"
#include "host/codec/video_encoder.h"
#include "host/signaling/signal_handlers.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

// Bitrate bounds of a video road, whatever the peer estimates.
inline constexpr uint32_t kVideoFloorKbps = 150;
inline constexpr uint32_t kVideoCeilingKbps = 8000;

// What the host sends without an estimate from the peer: about 0.1 bit per
// pixel and frame, within the bounds.
uint32_t defaultVideoKbps(int64_t width, int64_t height, int64_t fps);

// What a session is sent: the bitrate its link carries and the picture that
// bitrate holds without smearing (width, height, frame rate).
struct VideoPlan {
  uint32_t Kbps = 0;
  PicturePlan Picture;
};

class VideoRoad : public std::enable_shared_from_this<VideoRoad> {
 public:
  VideoRoad(std::string sessionID, std::weak_ptr<webrtc::PeerConnection> pc, SendSignal sendSignal);
  ~VideoRoad();
  VideoRoad(const VideoRoad&) = delete;
  VideoRoad& operator=(const VideoRoad&) = delete;

  // The codecs the controller asks for, in its order (empty: none, JPEG
  // frames). A first request adds the track and sends the new offer, on a
  // thread of its own (this runs on a thread of the stack).
  void want(const std::vector<std::string>& codecs);
  // After an answer was applied to the connection.
  void answered();

  // The codec frames go out in, when the session is on the video road now:
  // asked for, accepted and open. Else nullopt, and the session takes JPEG.
  std::optional<VideoCodec> activeCodec();
  // Sends one encoded frame on the track.
  bool send(const EncodedVideoFrame& frame, std::chrono::microseconds pts,
            RateClock::time_point now = RateClock::now());
  // True once after the road became active, after the host asked for one,
  // and for the peer's PLI or FIR as far as KeyframeRequests grants them.
  bool takeKeyframeRequest(RateClock::time_point now = RateClock::now());
  void requestKeyframe() { keyframe_ = true; }
  // Sends in `codec` from the next frame on, which is a key frame, when the
  // answer kept it too; logs one line with why. False when it did not.
  bool switchCodec(VideoCodec codec, const std::string& why);

  // The one place that decides the bitrate and the picture this session is
  // sent: the session's congestion controller, fed by the peer's receiver
  // reports (loss, round trip) and capped by its REMB, for a screen of
  // sourceWidth x sourceHeight within maxWidth (0: none) and fps. It starts
  // at the default for the picture.
  VideoPlan plan(int64_t sourceWidth, int64_t sourceHeight, int64_t maxWidth, int64_t fps,
                 RateClock::time_point now = RateClock::now());
  uint32_t targetKbps(int64_t width, int64_t height, int64_t fps) { return plan(width, height, 0, fps).Kbps; }
  // The bitrate last planned; 0 before the first plan.
  uint32_t plannedKbps() const { return planned_.load(); }
  // For tests and the log: what the controller last heard.
  void reported(const webrtc::ReceiverReport& report, RateClock::time_point now = RateClock::now());
  void estimated(uint64_t bps, RateClock::time_point now = RateClock::now());
  // The frame loop could not serve this road (no encoder for the codec): the
  // session goes back to JPEG for good, with one line in the log.
  void fail(const std::string& why);

 private:
  void offer(const std::vector<std::string>& codecs);
  void fallBack(const std::string& why);

  const std::string id_;
  const std::weak_ptr<webrtc::PeerConnection> pc_;
  const SendSignal sendSignal_;

  std::mutex mu_;
  std::vector<std::string> wanted_;
  std::shared_ptr<webrtc::VideoTrack> track_;
  bool offering_ = false;
  bool failed_ = false;
  bool wasActive_ = false;
  std::atomic<bool> keyframe_{false};
  std::atomic<bool> peerAsked_{false};  // a PLI or FIR came since the last tick
  std::atomic<uint32_t> planned_{0};

  std::mutex rateMu_;
  uint64_t estimateBps_ = 0;  // the last REMB, for a controller made after it
  std::optional<RateController> rate_;
  KeyframeRequests peerKeys_;
  std::pair<int64_t, int> limits_{0, 0};  // the width and rate bounds of the last plan
  PicturePlan logged_;                    // the picture last said in the log
};

}  // namespace farlook::host
