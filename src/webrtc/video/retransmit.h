#pragma once
// Which of the packets a peer asks for again (RTCP NACK) are sent again.
// On a congested link every lost packet is asked for, and resending them all
// at once, on top of the frames, keeps the queue full and loses more: the
// resends get a budget, a share of the target bitrate (a token bucket), and
// a packet is not resent when it can no longer help: sent before the last
// key frame (the receiver decodes from that one), older than MaxAge, or
// resent less than a round trip ago (the first resend may still be on its
// way). Plain bookkeeping on the times it is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace farlook::webrtc {

class RetransmitBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double Share = 0.25;  // of the target bitrate
    // The bucket holds this long at the budget's rate, and never less than
    // MinBurstBytes (a few packets at the lowest rates).
    std::chrono::milliseconds BurstTime{500};
    size_t MinBurstBytes = 4 * 1200;
    std::chrono::milliseconds MaxAge{1000};
    std::chrono::milliseconds MinResendGap{50};  // before any round trip is known
    size_t History = 2048;                       // packets remembered
  };

  RetransmitBudget() = default;
  explicit RetransmitBudget(Limits limits) : limits_(limits) {}

  // 0: no budget (every packet within the other bounds is resent).
  void setTargetKbps(uint32_t kbps);
  void setRoundTrip(std::chrono::milliseconds rtt) { rtt_ = rtt; }
  // The next packet recorded is the first of a key frame.
  void keyframeStarts() { nextStartsKey_ = true; }
  // A media packet went out for the first time.
  void onSent(Clock::time_point now, uint16_t seq, size_t bytes);
  // Whether the packet asked for is sent again now; when true its bytes are
  // taken from the budget.
  bool allow(Clock::time_point now, uint16_t seq);

  // For tests: bytes the budget holds now.
  double tokens(Clock::time_point now);

 private:
  struct Sent {
    Clock::time_point At;
    size_t Bytes = 0;
    uint64_t Epoch = 0;  // key frames sent before it
    std::optional<Clock::time_point> Resent;
  };
  void refill(Clock::time_point now);
  double burst() const;

  Limits limits_;
  bool limited_ = false;  // no target yet: no budget either
  double bytesPerSecond_ = 0;
  double tokens_ = -1;  // below 0 before the first refill: a full bucket
  Clock::time_point at_{};
  std::optional<std::chrono::milliseconds> rtt_;
  bool nextStartsKey_ = false;
  uint64_t epoch_ = 0;
  std::unordered_map<uint16_t, Sent> sent_;
  std::deque<uint16_t> order_;
};

}  // namespace farlook::webrtc
