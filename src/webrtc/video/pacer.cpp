#include "webrtc/video/pacer.h"

#include <algorithm>
#include <numeric>

namespace farlook::webrtc {

std::vector<PacketPacer::Clock::time_point> PacketPacer::schedule(Clock::time_point now,
                                                                  std::span<const size_t> sizes) {
  using Seconds = std::chrono::duration<double>;
  const auto burst = static_cast<double>(limits_.BurstBytes);
  if (!started_) {
    started_ = true;
    tokens_ = burst;
    at_ = now;
    last_ = now;
  }
  if (now > at_) {
    // Tokens come back at the rate in force since they were last reckoned.
    tokens_ = std::min(burst, tokens_ + rate_ * Seconds(now - at_).count());
    at_ = now;
  }
  const size_t bytes = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
  recent_.emplace_back(now, bytes);
  recentBytes_ += bytes;
  while (!recent_.empty() && now - recent_.front().first >= std::chrono::seconds(1)) {
    recentBytes_ -= recent_.front().second;
    recent_.pop_front();
  }
  // What must leave before the last packet of this frame: any backlog and
  // the frame itself beyond what may go at once.
  const double owed = static_cast<double>(bytes) - tokens_;
  const double spread = Seconds(limits_.MaxDelay).count();
  rate_ = std::max(limits_.Factor * static_cast<double>(recentBytes_), owed > 0 ? owed / spread : 0.0);
  if (rate_ <= 0) rate_ = burst / spread;

  std::vector<Clock::time_point> out;
  out.reserve(sizes.size());
  Clock::time_point t = std::max(now, last_);
  for (const size_t size : sizes) {
    if (tokens_ < 0) {
      // Waits until the backlog ahead of it has drained.
      const auto wait = std::chrono::duration_cast<Clock::duration>(Seconds(-tokens_ / rate_));
      t = std::max(t, at_ + wait);
    }
    out.push_back(t);
    tokens_ -= static_cast<double>(size);
  }
  if (!out.empty()) last_ = out.back();
  return out;
}

}  // namespace farlook::webrtc
