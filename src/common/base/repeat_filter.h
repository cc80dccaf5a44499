#pragma once
// Which of a stream of log lines to write, so that a fault that repeats (a
// STUN server that cannot be resolved for every controller, a step that
// fails for every message) is said once and not a thousand times.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace farlook::webrtc {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatFilter(Clock::duration interval) : interval_(interval) {}

  // The first line of a key is written, and then one per interval while
  // it keeps coming. nullopt: leave this one out; otherwise how many of
  // its key were left out since the last one written.
  std::optional<uint64_t> admit(const std::string& key, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point Written;
    uint64_t LeftOut = 0;
  };
  // Keys seen, kept to this many: lines that carry addresses or ids must
  // not grow the table for good.
  static constexpr std::size_t kMaxKeys = 256;

  const Clock::duration interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace farlook::webrtc
