// Which packets the peer asks for again are resent: within a budget that is
// a share of the target bitrate, never one sent before the last key frame or
// too long ago, and not the same one twice within a round trip. Times come
// from a made-up clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/video/retransmit.h"

namespace {

using farlook::webrtc::RetransmitBudget;
using Clock = RetransmitBudget::Clock;
using std::chrono::milliseconds;

constexpr size_t kPacket = 1200;

Clock::time_point at(int ms) { return Clock::time_point{milliseconds(ms)}; }

TEST(RetransmitBudget, ResendsOnlyWhatCanStillHelpWithinItsShare) {
  enum Kind { Send, Key, Ask };
  struct Event {
    int Ms;
    Kind What;
    uint16_t Seq = 0;
    bool Resent = false;  // for Ask
  };
  struct Case {
    std::string Name;
    uint32_t Kbps;  // 0: no target, no budget
    std::optional<int> RttMs;
    std::vector<Event> Events;
  };
  const Case cases[] = {
      {"a packet asked for is resent", 1000, 80, {{0, Send, 1}, {100, Ask, 1, true}}},
      {"one never sent is not", 1000, 80, {{0, Send, 1}, {100, Ask, 2}}},
      {"nor one sent before the last key frame",
       1000,
       80,
       {{0, Send, 1}, {10, Key}, {10, Send, 2}, {100, Ask, 1}, {100, Ask, 2, true}}},
      {"nor one older than a second", 1000, 80, {{0, Send, 1}, {1001, Ask, 1}}},
      {"nor the same one again within a round trip",
       1000,
       80,
       {{0, Send, 1}, {100, Ask, 1, true}, {150, Ask, 1}, {180, Ask, 1, true}}},
      {"without a round trip, 50 ms apart",
       1000,
       std::nullopt,
       {{0, Send, 1}, {100, Ask, 1, true}, {140, Ask, 1}, {150, Ask, 1, true}}},
      // 300 kbit/s: a quarter is 9375 B/s; the bucket holds 0.5 s of it
      // (4687 B) but at least four packets (4800): the fifth waits 128 ms
      // for its bytes.
      {"a burst is cut at the budget",
       300,
       80,
       {{0, Send, 1},
        {0, Send, 2},
        {0, Send, 3},
        {0, Send, 4},
        {0, Send, 5},
        {100, Ask, 1, true},
        {100, Ask, 2, true},
        {100, Ask, 3, true},
        {100, Ask, 4, true},
        {100, Ask, 5},
        {200, Ask, 5},
        {230, Ask, 5, true}}},
      {"with no target every packet within the bounds goes",
       0,
       80,
       {{0, Send, 1},
        {0, Send, 2},
        {0, Send, 3},
        {0, Send, 4},
        {0, Send, 5},
        {100, Ask, 1, true},
        {100, Ask, 2, true},
        {100, Ask, 3, true},
        {100, Ask, 4, true},
        {100, Ask, 5, true}}},
  };
  for (const Case& c : cases) {
    RetransmitBudget b;
    b.setTargetKbps(c.Kbps);
    if (c.RttMs) b.setRoundTrip(milliseconds(*c.RttMs));
    for (const Event& e : c.Events) {
      if (e.What == Send) b.onSent(at(e.Ms), e.Seq, kPacket);
      if (e.What == Key) b.keyframeStarts();
      if (e.What == Ask) {
        EXPECT_EQ(b.allow(at(e.Ms), e.Seq), e.Resent) << c.Name << ": " << e.Seq << " at " << e.Ms;
      }
    }
  }
}

// Over a long run of loss the resends stay within their share of the rate.
TEST(RetransmitBudget, ResendsStayWithinAQuarterOfTheTarget) {
  RetransmitBudget b;
  b.setTargetKbps(1000);
  b.setRoundTrip(milliseconds(80));
  size_t resent = 0;
  uint16_t seq = 0;
  // 10 s of 1 Mbit/s of packets, every one of them asked for 100 ms later.
  std::vector<std::pair<int, uint16_t>> asks;
  for (int ms = 0; ms < 10000; ms += 10) {
    b.onSent(at(ms), seq, kPacket);
    asks.emplace_back(ms + 100, seq++);
    while (!asks.empty() && asks.front().first <= ms) {
      if (b.allow(at(ms), asks.front().second)) resent += kPacket;
      asks.erase(asks.begin());
    }
  }
  const double share = static_cast<double>(resent) / (1000.0 * 1000 / 8 * 10);
  EXPECT_GT(share, 0.2);
  EXPECT_LT(share, 0.27);  // a quarter, and the first full bucket
}

// The history is bounded: the oldest packets are forgotten.
TEST(RetransmitBudget, ForgetsBeyondItsHistory) {
  RetransmitBudget::Limits l;
  l.History = 3;
  RetransmitBudget b(l);
  for (uint16_t s = 0; s < 5; ++s) b.onSent(at(0), s, kPacket);
  EXPECT_FALSE(b.allow(at(10), 0));
  EXPECT_FALSE(b.allow(at(10), 1));
  EXPECT_TRUE(b.allow(at(10), 2));
  EXPECT_TRUE(b.allow(at(10), 4));
}

}  // namespace
