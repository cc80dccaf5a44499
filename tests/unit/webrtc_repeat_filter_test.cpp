// Which repeated log lines are written: the first of each kind, then one per
// interval while they keep coming, each saying how many were left out.
#include "common/base/repeat_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace farlook::webrtc {
namespace {

using namespace std::chrono_literals;

struct Step {
  const char* Key;
  std::chrono::milliseconds At;
  std::optional<uint64_t> Admitted;  // nullopt: left out
};

TEST(RepeatFilter, TheFirstOfAKeyThenOnePerIntervalWithTheCountLeftOut) {
  const Step steps[] = {
      {"stun", 0ms, 0},  // the first of its kind
      {"stun", 10ms, std::nullopt},
      {"stun", 9'999ms, std::nullopt},
      {"other", 5'000ms, 0},  // each key on its own
      {"stun", 10'000ms, 2},  // the interval has passed: two were left out
      {"stun", 10'001ms, std::nullopt},
      {"stun", 60'000ms, 1},
      {"other", 60'000ms, 0},
  };
  RepeatFilter filter(10s);
  const auto start = RepeatFilter::Clock::now();
  for (const Step& s : steps)
    EXPECT_EQ(filter.admit(s.Key, start + s.At), s.Admitted) << s.Key << " at " << s.At.count();
}

TEST(RepeatFilter, ManyDistinctKeysDoNotGrowItForGoodNorSilenceANewOne) {
  RepeatFilter filter(10s);
  const auto start = RepeatFilter::Clock::now();
  for (int i = 0; i < 10'000; ++i)
    EXPECT_EQ(filter.admit("line " + std::to_string(i), start + std::chrono::microseconds(i)), 0u);
  // The oldest keys were forgotten to make room: said again, as new ones.
  EXPECT_EQ(filter.admit("line 0", start + 20ms), 0u);
  // A key seen just now is still held back.
  EXPECT_EQ(filter.admit("line 9999", start + 21ms), std::nullopt);
}

}  // namespace
}  // namespace farlook::webrtc
