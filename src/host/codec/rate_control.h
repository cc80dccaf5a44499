#pragma once
// The congestion controller of one video session: what the controller's
// RTCP says of the link (loss and round trip from its receiver reports, its
// REMB estimate when it sends one) becomes the encoder's target bitrate and
// the picture (width, frame rate) that bitrate can carry without smearing.
//
// The bitrate follows the loss-based half of Google Congestion Control:
// above 10% loss it is cut by (1 - loss/2), below 2% it grows about 8% a
// second (20% once it has been clean for 3 s: far from the link's limit),
// between the two it holds. Its delay half is simplified to what RTCP's
// round trip shows: a round trip that has grown well above the lowest one
// seen lately, on two reports running, means a queue is filling, so the
// rate backs off by 15% and does not grow until the queue has drained. REMB
// caps the rate.
// All of it is pure logic on explicit times, so the trajectories are tested
// without a link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace farlook::host {

using RateClock = std::chrono::steady_clock;

struct RateControlConfig {
  uint32_t FloorKbps = 150;
  uint32_t CeilingKbps = 8000;
  uint32_t StartKbps = 1000;  // before any report; clamped to the bounds
  // The captured screen and the most the session may have of it.
  int64_t SourceWidth = 1280;
  int64_t SourceHeight = 720;
  int64_t MaxWidth = 0;  // 0: the source's width
  int MaxFPS = 30;
};

// What the session's encoder is asked for.
struct PicturePlan {
  int64_t Width = 0;
  int64_t Height = 0;
  int FPS = 0;
  bool operator==(const PicturePlan&) const = default;
};

// Bits a pixel of a frame needs at least for a desktop picture not to smear
// (text and edges blur below it); the picture ladder steps on this.
inline constexpr double kSmearBitsPerPixel = 0.035;

class RateController {
 public:
  explicit RateController(const RateControlConfig& config, RateClock::time_point now = RateClock::now());

  // One RTCP receiver report block about this session's stream: the fraction
  // lost since the last report (0..1) and, when the report allowed it, the
  // round trip (from the sender report it answers).
  void onReceiverReport(RateClock::time_point now, double fractionLost,
                        std::optional<std::chrono::milliseconds> roundTrip);
  // The peer's REMB estimate, in bit/s; 0 forgets it. Once sends are
  // counted (onSent), an estimate well above what was sent lately is the
  // receiver's bound for a sender that had little to send (a still screen),
  // not a sign of congestion: it caps nothing; nor does one while the round
  // trip shows no queue.
  void onRemb(RateClock::time_point now, uint64_t bps);
  // A frame of this many bytes went out.
  void onSent(RateClock::time_point now, size_t bytes);
  // The screen changed size.
  void setSource(int64_t width, int64_t height, RateClock::time_point now);
  // The most the session may have of it changed (0: the source's width).
  void setLimits(int64_t maxWidth, int maxFPS, RateClock::time_point now);

  uint32_t targetKbps() const;
  PicturePlan picture() const { return ladder_.at(rung_); }

  // Whether the peer has said anything of the link yet (a report or REMB).
  bool heard() const { return heard_; }
  // For the connection line and tests.
  double lastLoss() const { return lastLoss_; }
  std::optional<std::chrono::milliseconds> lastRoundTrip() const { return lastRtt_; }

 private:
  void buildLadder();
  void choosePicture(RateClock::time_point now);
  double needKbps(const PicturePlan& p) const;
  double bounded(double kbps) const;
  double sentKbps(RateClock::time_point now);  // over the last 2 s

  RateControlConfig cfg_;
  double kbps_;
  bool heard_ = false;
  uint64_t rembBps_ = 0;  // the cap; 0: none
  bool countsSent_ = false;
  std::deque<std::pair<RateClock::time_point, size_t>> sent_;  // of the last 2 s
  std::optional<RateClock::time_point> lastGrowth_;
  std::optional<RateClock::time_point> lastCut_;
  int overuseReports_ = 0;            // reports running that showed a queue
  RateClock::time_point cleanSince_;  // no loss and no queue since
  double lastLoss_ = 0;
  std::optional<std::chrono::milliseconds> lastRtt_;
  std::optional<std::chrono::milliseconds> lastQueueing_;  // round trip above the lowest lately
  // Round trips of the last 30 s, for the lowest one (the link without a queue).
  std::deque<std::pair<RateClock::time_point, std::chrono::milliseconds>> rtts_;

  std::vector<PicturePlan> ladder_;  // best first
  size_t rung_ = 0;
  RateClock::time_point lastRungChange_;
  std::optional<RateClock::time_point> upSince_;  // since when the next better rung fits
};

// The peer's requests for a key frame (PLI, FIR) against what was sent. A
// key frame lost on a congested link is asked for again, and each answer
// is a burst many times an inter frame on top of the retransmissions: on a
// slow link that loop is all the link carries. So a request that comes
// while the last key frame may still be on its way (it predates its
// arrival) is dropped, and one that comes later is granted no sooner than
// the spacing after the last key frame; it is kept until then, not lost.
class KeyframeRequests {
 public:
  // The least time between key frames the peer asked for, and the part of
  // it counted in round trips.
  static constexpr std::chrono::milliseconds kMinSpacing{1000};
  static constexpr int kSpacingRoundTrips = 3;
  // A key frame counts as on its way for this many round trips, plus the
  // slack below (its own packets take time to leave on a slow link).
  static constexpr int kInFlightRoundTrips = 2;
  static constexpr std::chrono::milliseconds kInFlightSlack{200};

  // The peer asked for a key frame; roundTrip is the last one measured.
  void onRequest(RateClock::time_point now, std::optional<std::chrono::milliseconds> roundTrip);
  // A key frame went out, whatever asked for it.
  void onKeyframeSent(RateClock::time_point now);
  // Whether a request is due now; true once for it.
  bool take(RateClock::time_point now, std::optional<std::chrono::milliseconds> roundTrip);

 private:
  bool pending_ = false;
  std::optional<RateClock::time_point> lastKey_;
};

// Which encoders serve a set of video sessions: one shared encoder at the
// slowest session's rate, and, when one session is far slower than all the
// others (4x), an encoder of its own for it so that it does not hold the
// others down. At most one extra encoder. It rejoins the shared encoder once
// it is no longer 3x slower (hysteresis).
struct EncoderPlan {
  uint32_t SharedKbps = 0;
  std::optional<size_t> Own;  // index of the session with its own encoder
  uint32_t OwnKbps = 0;
};
EncoderPlan planEncoders(const std::vector<uint32_t>& sessionKbps, std::optional<size_t> ownBefore);

}  // namespace farlook::host

namespace farlook::host {

// The JPEG road's counterpart for a controller that asked for "adaptive"
// frames: the frames channel's backlog (its bufferedAmount) stands for the
// queue of the link. No frame is put behind a backlog above the high mark:
// it would wait there and be stale when it arrives. A backlog above the mark
// that is not shrinking, with a frame of the current level taken since the
// level was set, steps the picture down one level (quality first, then
// width, then frame rate); the level is judged by its own frames, not by
// bigger ones of the level before that the queue still holds. One that has
// stayed near empty for a while steps it up again, more slowly than it came
// down, and more slowly still after a step up the link did not take (the
// wait doubles, up to 16 s). A queue-length target with additive steps, in the manner of
// delay-based schemes: the backlog is the delay.
struct JpegLevel {
  int64_t Quality = 0;
  int64_t MaxWidth = 0;
  int64_t FPS = 0;
  bool operator==(const JpegLevel&) const = default;
};

inline constexpr uint64_t kBacklogHigh = 96 * 1024;
inline constexpr uint64_t kBacklogLow = 16 * 1024;

class BacklogController {
 public:
  // The host's own settings bound every level: no quality, width or rate above them.
  BacklogController(int64_t quality, int64_t maxWidth, int64_t fps, RateClock::time_point now);

  // The channel's bufferedAmount at a tick.
  void onBacklog(RateClock::time_point now, uint64_t bytes);
  JpegLevel level() const { return levels_.at(step_); }
  // Whether a frame may go out now: the last backlog below the high mark,
  // and at the level's rate. Counts it as sent.
  bool takeFrame(RateClock::time_point now);

 private:
  std::vector<JpegLevel> levels_;  // best first
  size_t step_ = 0;
  RateClock::time_point lastChange_;
  std::optional<RateClock::time_point> lowSince_;
  std::optional<uint64_t> lastBacklog_;
  std::optional<RateClock::time_point> nextFrame_;        // when the next frame is due
  bool tookSinceChange_ = false;                          // a frame of the current level went out
  bool lastWasUp_ = false;                                // the last change was a step up
  RateClock::duration upWait_ = std::chrono::seconds(2);  // near empty this long: a step up
};

}  // namespace farlook::host
