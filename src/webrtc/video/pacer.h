#pragma once
// When the RTP packets of each video frame leave. A key frame is many times
// an inter frame (100 kB and more at 1280x720), and sent in one burst its
// packets overflow a shallow queue on the path, so the tail of the frame is
// lost and must be asked for again. The pacer lets a small burst out at once,
// which covers an inter frame, and spreads the rest at a rate that is a
// multiple of the recent media rate, high enough that no packet waits more
// than MaxDelay. Plain arithmetic on the times it is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace farlook::webrtc {

class PacketPacer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Bytes that may leave back to back after a pause: an inter frame at
    // the usual rates, about 13 full packets.
    size_t BurstBytes = 16 * 1024;
    // The pacing rate is at least this many times the media rate of the
    // last second.
    double Factor = 2.5;
    // No packet waits longer than this after its frame was given, whatever
    // the rate then has to be.
    std::chrono::microseconds MaxDelay{25000};
  };

  PacketPacer() = default;
  explicit PacketPacer(Limits limits) : limits_(limits) {}

  // The departure times of the packets of one frame, of these sizes in
  // bytes, handed over at `now`: in order, none before `now` or before a
  // packet given earlier.
  std::vector<Clock::time_point> schedule(Clock::time_point now, std::span<const size_t> sizes);

  // The rate the last frame was paced at, in bytes a second.
  double bytesPerSecond() const { return rate_; }

 private:
  Limits limits_;
  double rate_ = 0;           // bytes a second, chosen per frame
  double tokens_ = 0;         // bytes that may leave at once; below 0: a backlog
  Clock::time_point at_{};    // when tokens_ was reckoned
  Clock::time_point last_{};  // departure of the last packet scheduled
  bool started_ = false;
  std::deque<std::pair<Clock::time_point, size_t>> recent_;  // frames of the last second
  size_t recentBytes_ = 0;
};

}  // namespace farlook::webrtc
