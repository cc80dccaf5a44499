#include "host/codec/rate_control.h"

#include <algorithm>
#include <cmath>

namespace farlook::host {
namespace {

using std::chrono::milliseconds;

constexpr double kHighLoss = 0.10;  // above: cut by (1 - loss/2)
constexpr double kLowLoss = 0.02;   // below: grow
constexpr double kGrowthPerSecond = 1.08;
// After this long without loss and without a queue the rate is far from
// what the link carries (near it, the round trip grows first): it is probed
// faster, so that a link raised tenfold is found in seconds, not in half a
// minute.
constexpr double kFastGrowthPerSecond = 1.2;
constexpr auto kFastAfterClean = std::chrono::seconds(3);
// Growth is counted in time between reports, up to this much (reports come
// about once a second, now and then later).
constexpr double kMaxGrowthSeconds = 2.0;
// A queue shows on this many reports running before the rate backs off: one
// report right after a burst of ours (a key frame) shows the queue it made
// and that one drains by itself.
constexpr int kOveruseReports = 2;
constexpr double kDelayCut = 0.85;
// Queueing delay (round trip above the lowest lately) that means a filling
// queue, and the one under which the link counts as clear for growth.
constexpr milliseconds kOveruseDelay{60};
constexpr milliseconds kClearDelay{25};
constexpr auto kRttWindow = std::chrono::seconds(30);
// A cut waits for the last one to show in the reports: 300 ms plus a round trip.
constexpr milliseconds kCutSpacing{300};
// The picture is raised when the next better rung fits with this margin,
// for this long, and not sooner than this after the last change.
constexpr double kUpMargin = 1.25;
// It steps down once the rate is below this share of the picture's need: a
// picture a little over its rate is still sharp, and a rate that dips now
// and then (each cut) does not take the picture with it.
constexpr double kDownMargin = 0.8;
constexpr auto kUpHold = std::chrono::seconds(3);
// An estimate above this many times the rate sent lately is the receiver's
// bound for a sender that had little to send (its estimate may not exceed
// 1.5 times what it receives), not congestion.
constexpr double kAppLimited = 1.25;
constexpr auto kSentWindow = std::chrono::seconds(2);
constexpr double kAboveSent = 1.5;

constexpr int64_t kWidthSteps[] = {1280, 960, 640};
// The frame rate kept while the width steps down: above 15, so that a frame
// lost now and then still leaves 15 a second.
constexpr int kMidFPS = 20;
constexpr int kLowFPS[] = {10, 5};

int64_t evenAtLeast2(double v) {
  const auto n = static_cast<int64_t>(std::lround(v / 2.0)) * 2;
  return std::max<int64_t>(n, 2);
}

}  // namespace

RateController::RateController(const RateControlConfig& config, RateClock::time_point now)
    : cfg_(config), lastGrowth_(now), cleanSince_(now), lastRungChange_(now) {
  cfg_.CeilingKbps = std::max(cfg_.CeilingKbps, cfg_.FloorKbps);
  cfg_.MaxFPS = std::max(cfg_.MaxFPS, 1);
  kbps_ = bounded(cfg_.StartKbps);
  buildLadder();
  // The first picture is the best one the starting rate carries.
  rung_ = ladder_.size() - 1;
  for (size_t i = 0; i < ladder_.size(); ++i) {
    if (needKbps(ladder_[i]) <= kbps_) {
      rung_ = i;
      break;
    }
  }
}

double RateController::bounded(double kbps) const {
  double top = cfg_.CeilingKbps;
  if (rembBps_ > 0) top = std::min(top, static_cast<double>(rembBps_) / 1000.0);
  return std::max(static_cast<double>(cfg_.FloorKbps), std::min(kbps, top));
}

uint32_t RateController::targetKbps() const { return static_cast<uint32_t>(std::lround(bounded(kbps_))); }

double RateController::needKbps(const PicturePlan& p) const {
  return static_cast<double>(p.Width) * static_cast<double>(p.Height) * p.FPS * kSmearBitsPerPixel / 1000.0;
}

void RateController::buildLadder() {
  ladder_.clear();
  const int64_t srcW = std::max<int64_t>(cfg_.SourceWidth, 2);
  const int64_t srcH = std::max<int64_t>(cfg_.SourceHeight, 2);
  int64_t top = srcW;
  if (cfg_.MaxWidth > 0) top = std::min(top, cfg_.MaxWidth);
  std::vector<int64_t> widths{top};
  for (int64_t w : kWidthSteps)
    if (w < top) widths.push_back(w);
  auto plan = [&](int64_t w, int fps) {
    const double h = static_cast<double>(w) * static_cast<double>(srcH) / static_cast<double>(srcW);
    return PicturePlan{w == srcW ? srcW : evenAtLeast2(static_cast<double>(w)), w == srcW ? srcH : evenAtLeast2(h),
                       fps};
  };
  auto add = [&](const PicturePlan& p) {
    if (ladder_.empty() || !(ladder_.back() == p)) ladder_.push_back(p);
  };
  // Frame rate gives way first, then the width step by step, then the frame
  // rate again at the smallest width.
  const int mid = std::min(kMidFPS, cfg_.MaxFPS);
  add(plan(widths.front(), cfg_.MaxFPS));
  for (int64_t w : widths) add(plan(w, mid));
  for (int fps : kLowFPS)
    if (fps < mid) add(plan(widths.back(), fps));
}

void RateController::choosePicture(RateClock::time_point now) {
  const double kbps = bounded(kbps_);
  if (needKbps(ladder_[rung_]) * kDownMargin > kbps) {
    // Down at once, as far as needed.
    size_t i = rung_;
    while (i + 1 < ladder_.size() && needKbps(ladder_[i]) * kDownMargin > kbps) ++i;
    rung_ = i;
    lastRungChange_ = now;
    upSince_.reset();
    return;
  }
  if (rung_ == 0 || needKbps(ladder_[rung_ - 1]) * kUpMargin > kbps) {
    upSince_.reset();
    return;
  }
  // Up one rung at a time, once the better picture has fitted for a while.
  if (!upSince_) upSince_ = now;
  if (now - *upSince_ >= kUpHold && now - lastRungChange_ >= kUpHold) {
    --rung_;
    lastRungChange_ = now;
    upSince_.reset();
  }
}

void RateController::onReceiverReport(RateClock::time_point now, double fractionLost,
                                      std::optional<milliseconds> roundTrip) {
  const double loss = std::clamp(std::isfinite(fractionLost) ? fractionLost : 0.0, 0.0, 1.0);
  lastLoss_ = loss;
  heard_ = true;

  std::optional<milliseconds> queueing;
  bool rising = false;
  if (roundTrip && roundTrip->count() >= 0) {
    rising = lastRtt_ && *roundTrip >= *lastRtt_;
    lastRtt_ = roundTrip;
    rtts_.emplace_back(now, *roundTrip);
    while (!rtts_.empty() && now - rtts_.front().first > kRttWindow) rtts_.pop_front();
    milliseconds lowest = *roundTrip;
    for (const auto& [t, r] : rtts_) lowest = std::min(lowest, r);
    queueing = *roundTrip - lowest;
    lastQueueing_ = queueing;
  }

  const milliseconds spacing = kCutSpacing + lastRtt_.value_or(milliseconds{0});
  const bool mayCut = !lastCut_ || now - *lastCut_ >= spacing;
  const double elapsed = lastGrowth_
                             ? std::min(std::chrono::duration<double>(now - *lastGrowth_).count(), kMaxGrowthSeconds)
                             : 0.0;
  // Whether the time since the last report began clean for long enough.
  const bool far = lastGrowth_ && *lastGrowth_ - cleanSince_ >= kFastAfterClean;
  lastGrowth_ = now;
  const bool queued = queueing && *queueing > kOveruseDelay;
  overuseReports_ = queued ? overuseReports_ + 1 : 0;
  auto cut = [&](double factor) {
    if (!mayCut) return;
    kbps_ *= factor;
    lastCut_ = now;
  };
  const bool clean = loss < kLowLoss && (!queueing || *queueing <= kClearDelay);
  if (!clean) cleanSince_ = now;

  if (loss > kHighLoss) {
    cut(1.0 - 0.5 * loss);
  } else if (queued && rising && overuseReports_ >= kOveruseReports) {
    cut(kDelayCut);
  } else if (clean) {
    const double growth = std::pow(far ? kFastGrowthPerSecond : kGrowthPerSecond, std::max(elapsed, 0.0));
    // A target the encoder does not fill says nothing of the link: it grows
    // no further than a step above what was sent lately.
    const double top = countsSent_ ? kAboveSent * sentKbps(now) : kbps_ * growth;
    kbps_ = std::max(kbps_, std::min(kbps_ * growth, top));
  }
  kbps_ = bounded(kbps_);
  choosePicture(now);
}

void RateController::onSent(RateClock::time_point now, size_t bytes) {
  countsSent_ = true;
  sent_.emplace_back(now, bytes);
  while (!sent_.empty() && now - sent_.front().first > kSentWindow) sent_.pop_front();
}

double RateController::sentKbps(RateClock::time_point now) {
  while (!sent_.empty() && now - sent_.front().first > kSentWindow) sent_.pop_front();
  uint64_t bytes = 0;
  for (const auto& [t, n] : sent_) bytes += n;
  return static_cast<double>(bytes) * 8.0 / 1000.0 / std::chrono::duration<double>(kSentWindow).count();
}

void RateController::onRemb(RateClock::time_point now, uint64_t bps) {
  heard_ = true;
  if (countsSent_) {
    const double sentBps = sentKbps(now) * 1000.0;
    if (static_cast<double>(bps) > kAppLimited * sentBps) bps = 0;
    // The receiver's estimate is delay-based: one that falls while our own
    // round trip shows no queue is its jitter or an old low bound, not the link.
    if (lastQueueing_ && *lastQueueing_ <= kClearDelay) bps = 0;
  }
  rembBps_ = bps;
  kbps_ = bounded(kbps_);
  choosePicture(now);
}

void RateController::setSource(int64_t width, int64_t height, RateClock::time_point now) {
  if (width == cfg_.SourceWidth && height == cfg_.SourceHeight) return;
  cfg_.SourceWidth = width;
  cfg_.SourceHeight = height;
  buildLadder();
  rung_ = std::min(rung_, ladder_.size() - 1);
  choosePicture(now);
}

void RateController::setLimits(int64_t maxWidth, int maxFPS, RateClock::time_point now) {
  maxFPS = std::max(maxFPS, 1);
  if (maxWidth == cfg_.MaxWidth && maxFPS == cfg_.MaxFPS) return;
  cfg_.MaxWidth = maxWidth;
  cfg_.MaxFPS = maxFPS;
  buildLadder();
  // The best picture the rate carries within the new bounds.
  rung_ = ladder_.size() - 1;
  for (size_t i = 0; i < ladder_.size(); ++i) {
    if (needKbps(ladder_[i]) <= bounded(kbps_)) {
      rung_ = i;
      break;
    }
  }
  lastRungChange_ = now;
  upSince_.reset();
  choosePicture(now);
}

void KeyframeRequests::onRequest(RateClock::time_point now, std::optional<milliseconds> roundTrip) {
  if (lastKey_) {
    const milliseconds rtt = roundTrip.value_or(milliseconds{0});
    if (now - *lastKey_ < kInFlightRoundTrips * rtt + kInFlightSlack) return;
  }
  pending_ = true;
}

void KeyframeRequests::onKeyframeSent(RateClock::time_point now) {
  lastKey_ = now;
  pending_ = false;
}

bool KeyframeRequests::take(RateClock::time_point now, std::optional<milliseconds> roundTrip) {
  if (!pending_) return false;
  const milliseconds spacing = std::max(kMinSpacing, kSpacingRoundTrips * roundTrip.value_or(milliseconds{0}));
  if (lastKey_ && now - *lastKey_ < spacing) return false;
  pending_ = false;
  return true;
}

EncoderPlan planEncoders(const std::vector<uint32_t>& sessionKbps, std::optional<size_t> ownBefore) {
  EncoderPlan plan;
  if (sessionKbps.empty()) return plan;
  const auto slowest = static_cast<size_t>(std::min_element(sessionKbps.begin(), sessionKbps.end()) -
                                           sessionKbps.begin());
  plan.SharedKbps = sessionKbps[slowest];
  if (sessionKbps.size() < 2) return plan;
  uint32_t others = UINT32_MAX;
  for (size_t i = 0; i < sessionKbps.size(); ++i)
    if (i != slowest) others = std::min(others, sessionKbps[i]);
  const uint64_t slow = sessionKbps[slowest];
  const bool keeps = ownBefore && *ownBefore == slowest && slow * 3 <= others;
  if (keeps || slow * 4 <= others) {
    plan.SharedKbps = others;
    plan.Own = slowest;
    plan.OwnKbps = sessionKbps[slowest];
  }
  return plan;
}

}  // namespace farlook::host

namespace farlook::host {
namespace {

constexpr auto kDownSpacing = std::chrono::milliseconds(500);
constexpr auto kUpAfterLow = std::chrono::seconds(2);
// A step up that the link did not take (a step down soon after) doubles the
// wait before the next, up to this; one it took halves it again.
constexpr auto kUpAfterLowMost = std::chrono::seconds(16);
constexpr auto kFailedProbe = std::chrono::seconds(4);

}  // namespace

BacklogController::BacklogController(int64_t quality, int64_t maxWidth, int64_t fps, RateClock::time_point now)
    : lastChange_(now) {
  const int64_t q = std::clamp<int64_t>(quality, 1, 100);
  const int64_t w = maxWidth > 0 ? maxWidth : 1280;
  const int64_t f = std::max<int64_t>(fps, 1);
  // The rate goes below 10 last: a narrower picture is better for a moving
  // screen than a slide show.
  const JpegLevel wanted[] = {{q, w, f},     {50, w, f},    {40, w, f},    {40, 960, f},  {40, 960, 10},
                              {40, 640, 10}, {30, 640, 10}, {25, 480, 10}, {20, 480, 10}, {20, 480, 5}};
  for (const JpegLevel& l : wanted) {
    const JpegLevel b{std::min(l.Quality, q), std::min(l.MaxWidth, w), std::min(l.FPS, f)};
    if (levels_.empty() || !(levels_.back() == b)) levels_.push_back(b);
  }
}

void BacklogController::onBacklog(RateClock::time_point now, uint64_t bytes) {
  const bool shrinking = lastBacklog_ && bytes < *lastBacklog_;
  lastBacklog_ = bytes;
  if (bytes >= kBacklogHigh) {
    lowSince_.reset();
    if (!shrinking && tookSinceChange_ && step_ + 1 < levels_.size() && now - lastChange_ >= kDownSpacing) {
      if (lastWasUp_ && now - lastChange_ < kFailedProbe)
        upWait_ = std::min<RateClock::duration>(2 * upWait_, kUpAfterLowMost);
      ++step_;
      lastChange_ = now;
      lastWasUp_ = false;
      tookSinceChange_ = false;
    }
    return;
  }
  if (bytes > kBacklogLow) {
    lowSince_.reset();
    return;
  }
  if (!lowSince_) lowSince_ = now;
  if (step_ > 0 && now - *lowSince_ >= upWait_ && now - lastChange_ >= upWait_) {
    // The step up before this one held.
    if (lastWasUp_) upWait_ = std::max<RateClock::duration>(upWait_ / 2, kUpAfterLow);
    --step_;
    lastChange_ = now;
    lastWasUp_ = true;
    lowSince_ = now;
    tookSinceChange_ = false;
  }
}

bool BacklogController::takeFrame(RateClock::time_point now) {
  if (lastBacklog_ && *lastBacklog_ >= kBacklogHigh) return false;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max<int64_t>(level().FPS, 1));
  // A little slack, so a tick that comes early by a hair is not skipped.
  if (nextFrame_ && now < *nextFrame_ - interval / 10) return false;
  // Due times, not the time since the last frame: 10 a second on a loop of
  // 15 is two ticks in three, not one in two. One that fell far behind (a
  // held frame) starts again from now rather than catching up in a burst.
  nextFrame_ = (!nextFrame_ || now - *nextFrame_ >= interval) ? now + interval : *nextFrame_ + interval;
  tookSinceChange_ = true;
  return true;
}

}  // namespace farlook::host
