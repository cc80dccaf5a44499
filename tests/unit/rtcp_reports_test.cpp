// The peer's RTCP as the video track reads it: loss and round trip of our
// stream from the report blocks of receiver and sender reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "webrtc/video/rtcp_reports.h"

namespace {

using farlook::webrtc::ntpMiddle;
using farlook::webrtc::readReceiverReports;
using namespace std::chrono_literals;

constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kOther = 0x55667788;

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

struct Block {
  uint32_t SSRC;
  uint8_t Fraction;  // lost, of 256
  uint32_t LSR, DLSR;
};

// One SR (with sender info) or RR carrying the blocks.
std::vector<uint8_t> report(bool sender, const std::vector<Block>& blocks) {
  std::vector<uint8_t> b;
  const size_t words = 1 + (sender ? 5 : 0) + 6 * blocks.size();
  b.push_back(static_cast<uint8_t>(0x80 | blocks.size()));
  b.push_back(sender ? 200 : 201);
  b.push_back(static_cast<uint8_t>(words >> 8));
  b.push_back(static_cast<uint8_t>(words));
  put32(b, 0xabcdef01);  // the reporter's own SSRC
  for (int i = 0; sender && i < 5; ++i) put32(b, 0x01010101);
  for (const Block& k : blocks) {
    put32(b, k.SSRC);
    put32(b, static_cast<uint32_t>(k.Fraction) << 24 | 7);  // cumulative lost 7
    put32(b, 0x00010203);                                   // highest sequence
    put32(b, 9);                                            // jitter
    put32(b, k.LSR);
    put32(b, k.DLSR);
  }
  return b;
}

// A REMB (payload-specific feedback), which carries no report block.
std::vector<uint8_t> remb() {
  std::vector<uint8_t> b{0x8f, 206, 0, 5};
  put32(b, 0xabcdef01);
  put32(b, 0);
  b.insert(b.end(), {'R', 'E', 'M', 'B', 1, 0x40, 0, 0});
  put32(b, kOurs);
  return b;
}

std::vector<uint8_t> join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr uint32_t kArrival = 0x12345678;
constexpr uint32_t ms(uint32_t v) { return v * 65536 / 1000; }  // in 1/65536 s

TEST(RtcpReports, BlocksAboutOurStreamGiveLossAndRoundTrip) {
  const struct {
    const char* Name;
    std::vector<uint8_t> Packet;
    std::vector<double> Loss;
    std::vector<int> RttMs;  // -1: none
  } cases[] = {
      {"a receiver report: loss and round trip",
       report(false, {{kOurs, 64, kArrival - ms(120), ms(40)}}),
       {0.25},
       {80}},
      {"a block about another stream is not ours", report(false, {{kOther, 64, kArrival - ms(120), ms(40)}}), {}, {}},
      {"a sender report's blocks count too",
       report(true, {{kOther, 1, 0, 0}, {kOurs, 0, kArrival - ms(30), ms(5)}}),
       {0.0},
       {25}},
      {"no sender report answered yet: no round trip", report(false, {{kOurs, 128, 0, 0}}), {0.5}, {-1}},
      {"a compound packet, REMB beside",
       join({report(true, {}), remb(), report(false, {{kOurs, 26, kArrival - ms(10), 0}})}),
       {26 / 256.0},
       {10}},
      {"a delay longer than the time since our report rounds to zero",
       report(false, {{kOurs, 0, kArrival - ms(20), ms(20) + 3}}),
       {0.0},
       {0}},
      {"a round trip of minutes is a jumped clock, not the link",
       report(false, {{kOurs, 0, kArrival - (600u << 16), 0}}),
       {0.0},
       {-1}},
      {"an LSR of no report of ours", report(false, {{kOurs, 0, 0xffffff00u, 0}}), {0.0}, {-1}},
  };
  for (const auto& c : cases) {
    const auto got = readReceiverReports(c.Packet, kOurs, kArrival);
    ASSERT_EQ(got.size(), c.Loss.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].FractionLost, c.Loss[i]) << c.Name;
      if (c.RttMs[i] < 0) {
        EXPECT_FALSE(got[i].RoundTrip.has_value()) << c.Name;
      } else {
        ASSERT_TRUE(got[i].RoundTrip.has_value()) << c.Name;
        EXPECT_NEAR(got[i].RoundTrip->count(), c.RttMs[i], 1) << c.Name;
      }
    }
  }
  // The wrap of the NTP field itself: a report sent just before it, answered after.
  const auto wrapped = readReceiverReports(report(false, {{kOurs, 0, 0xffffff00u, ms(10)}}), kOurs, ms(50));
  ASSERT_EQ(wrapped.size(), 1u);
  ASSERT_TRUE(wrapped[0].RoundTrip.has_value());
  EXPECT_NEAR(wrapped[0].RoundTrip->count(), 43, 1);
}

TEST(RtcpReports, ACutShortOrForeignPacketEndsTheWalkKeepingWhatCameBefore) {
  const auto good = report(false, {{kOurs, 64, 0, 0}});
  auto cut = join({good, report(false, {{kOurs, 32, 0, 0}})});
  cut.resize(cut.size() - 6);
  EXPECT_EQ(readReceiverReports(cut, kOurs, kArrival).size(), 1u);
  // A count of blocks beyond the packet's own length reads only those inside.
  auto overcount = good;
  overcount[0] = 0x80 | 3;
  EXPECT_EQ(readReceiverReports(overcount, kOurs, kArrival).size(), 1u);
  auto version1 = good;
  version1[0] = 0x41;
  EXPECT_TRUE(readReceiverReports(version1, kOurs, kArrival).empty());
  EXPECT_TRUE(readReceiverReports({}, kOurs, kArrival).empty());
  EXPECT_TRUE(readReceiverReports(std::vector<uint8_t>{0x81, 201}, kOurs, kArrival).empty());
}

TEST(RtcpReports, NtpMiddleBitsOfTheSystemClock) {
  using std::chrono::system_clock;
  // 1970-01-01 is 2208988800 s after NTP's epoch: its low 16 bits, and half a second.
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(ntpMiddle(epoch), (2208988800u & 0xffff) << 16);
  EXPECT_EQ(ntpMiddle(epoch + 500ms), ((2208988800u & 0xffff) << 16) | 0x8000);
  EXPECT_EQ(ntpMiddle(epoch + 1s) - ntpMiddle(epoch), 65536u);
}

}  // namespace
