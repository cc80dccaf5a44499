// When the packets of video frames leave the host: an inter frame goes at
// once, a key frame is spread so that a shallow queue on the path keeps up,
// and no packet is held long. Times come from a made-up clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "webrtc/video/pacer.h"

namespace {

using farlook::webrtc::PacketPacer;
using Clock = PacketPacer::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr size_t kPacket = 1240;  // a full payload with its headers

std::vector<size_t> frameOf(size_t bytes) {
  std::vector<size_t> sizes(bytes / kPacket, kPacket);
  if (bytes % kPacket) sizes.push_back(bytes % kPacket);
  return sizes;
}

// A link of a given rate behind a drop-tail queue of a given size in bytes:
// how many of these packets, arriving at these times, it drops.
int dropsOnLink(const std::vector<std::pair<Clock::time_point, size_t>>& packets, double bytesPerSecond,
                size_t queueBytes) {
  std::deque<std::pair<double, size_t>> queue;  // departure from the link, size
  const auto t0 = packets.empty() ? Clock::time_point{} : packets.front().first;
  double busyUntil = 0;
  size_t queued = 0;
  int drops = 0;
  for (const auto& [at, size] : packets) {
    const double t = std::chrono::duration<double>(at - t0).count();
    while (!queue.empty() && queue.front().first <= t) {
      queued -= queue.front().second;
      queue.pop_front();
    }
    if (queued + size > queueBytes) {
      ++drops;
      continue;
    }
    busyUntil = std::max(busyUntil, t) + static_cast<double>(size) / bytesPerSecond;
    queue.emplace_back(busyUntil, size);
    queued += size;
  }
  return drops;
}

struct FrameCase {
  const char* Name;
  size_t Bytes;
  bool Spread;  // expected to take longer than a burst
};

class OneFrame : public ::testing::TestWithParam<FrameCase> {};

// After a pause, an inter frame leaves at once; a key frame lets a burst go
// and the rest follows at an even pace, within the bound and in order.
TEST_P(OneFrame, LeavesAtOnceOrSpreadWithinTheBound) {
  const FrameCase& c = GetParam();
  PacketPacer pacer;
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const auto sizes = frameOf(c.Bytes);
  const auto times = pacer.schedule(now, sizes);
  ASSERT_EQ(times.size(), sizes.size());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GE(times.front(), now);
  EXPECT_EQ(times.front(), now);
  EXPECT_LE(times.back() - now, PacketPacer::Limits{}.MaxDelay) << c.Name;
  size_t atOnce = 0;
  for (size_t i = 0; i < times.size(); ++i)
    if (times[i] == now) atOnce += sizes[i];
  if (!c.Spread) {
    EXPECT_EQ(times.back(), now) << c.Name;
    return;
  }
  // Only the burst goes at once, and the frame takes most of the bound.
  EXPECT_LE(atOnce, PacketPacer::Limits{}.BurstBytes + kPacket) << c.Name;
  EXPECT_GE(times.back() - now, milliseconds(15)) << c.Name;
  // In any 2 ms after the burst, no more than the pace allows.
  const double rate = pacer.bytesPerSecond();
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] == now) continue;
    size_t inWindow = 0;
    for (size_t j = i; j < times.size() && times[j] - times[i] < milliseconds(2); ++j) inWindow += sizes[j];
    EXPECT_LE(static_cast<double>(inWindow), rate * 0.002 + 2.0 * kPacket) << c.Name << " packet " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pacer, OneFrame,
    ::testing::Values(FrameCase{"one packet", 300, false}, FrameCase{"inter frame at 1.4 Mbit/s, 15 fps", 11500, false},
                      FrameCase{"just the burst", 16 * 1024, false}, FrameCase{"key frame of 60 kB", 60000, true},
                      FrameCase{"key frame of 150 kB", 150000, true}, FrameCase{"key frame of 600 kB", 600000, true}),
    [](const ::testing::TestParamInfo<FrameCase>& param) {
      std::string n = param.param.Name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// A stream of inter frames with key frames now and then, as the host sends
// at 30 fps: inter frames never wait, each key frame is done within the
// bound, and times never go backwards across frames.
TEST(Pacer, AStreamKeepsOrderAndHoldsOnlyKeyFrames) {
  PacketPacer pacer;
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point last = start;
  for (int n = 0; n < 300; ++n) {
    const bool key = n % 100 == 0;
    const Clock::time_point now = start + microseconds(33333) * n;
    const auto sizes = frameOf(key ? 120000 : 9000 + static_cast<size_t>(n % 7) * 500);
    const auto times = pacer.schedule(now, sizes);
    ASSERT_EQ(times.size(), sizes.size());
    EXPECT_GE(times.front(), last) << "frame " << n;
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << "frame " << n;
    EXPECT_LE(times.back() - now, PacketPacer::Limits{}.MaxDelay) << "frame " << n;
    if (!key && n % 100 > 1) {
      EXPECT_EQ(times.back(), now) << "inter frame " << n << " was held";
    }
    last = times.back();
  }
}

// Two key frames back to back (a PLI right after a join): the second waits
// for the first, and both are still within the bound of their own frame.
TEST(Pacer, BackToBackKeyFramesQueueBehindEachOther) {
  PacketPacer pacer;
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const auto a = pacer.schedule(now, frameOf(100000));
  const auto b = pacer.schedule(now + milliseconds(5), frameOf(100000));
  EXPECT_GE(b.front(), a.back());
  EXPECT_LE(b.back() - (now + milliseconds(5)), PacketPacer::Limits{}.MaxDelay);
  EXPECT_GT(b.back(), a.back());
}

// What pacing is for: a 150 kB key frame on a 40 Mbit/s link behind a queue
// of 32 kB. All at once, the tail of the frame is dropped; paced, nothing is.
TEST(Pacer, AKeyFrameNoLongerOverflowsAShallowQueue) {
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const auto sizes = frameOf(150000);
  std::vector<std::pair<Clock::time_point, size_t>> burst, paced;
  for (size_t s : sizes) burst.emplace_back(now, s);
  PacketPacer pacer;
  const auto times = pacer.schedule(now, sizes);
  for (size_t i = 0; i < sizes.size(); ++i) paced.emplace_back(times[i], sizes[i]);
  const double link = 40e6 / 8;
  const int unpaced = dropsOnLink(burst, link, 32 * 1024);
  const int withPacer = dropsOnLink(paced, link, 32 * 1024);
  EXPECT_GT(unpaced, 90) << "the model itself: a burst of 150 kB cannot fit in 32 kB";
  EXPECT_EQ(withPacer, 0) << "of " << sizes.size() << " packets";
}

}  // namespace
