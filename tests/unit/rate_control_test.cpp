// The congestion controller of a video session, driven by sequences of
// receiver reports and REMB on explicit times: where the bitrate goes and
// which picture (width, frame rate) it carries.
#include "host/codec/rate_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace farlook::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One kind of report, repeated: every Every, for Count times.
struct Phase {
  int Count;
  milliseconds Every;
  double Loss;
  int RttMs;         // < 0: the report had no round trip
  uint64_t RembBps;  // 0: no REMB in this phase
};

struct Trajectory {
  std::string Name;
  RateControlConfig Config;
  std::vector<Phase> Phases;
  uint32_t MinKbps, MaxKbps;  // where the target ends
  int64_t Width;              // the picture at the end
  int FPS;
};

RateControlConfig hd(uint32_t startKbps) {
  RateControlConfig c;
  c.StartKbps = startKbps;
  c.SourceWidth = 1920;
  c.SourceHeight = 1080;
  c.MaxFPS = 30;
  return c;
}

class Trajectories : public ::testing::TestWithParam<Trajectory> {};

TEST_P(Trajectories, EndsWhereTheSchemeSays) {
  const Trajectory& t = GetParam();
  RateClock::time_point now{};
  RateController rc(t.Config, now);
  for (const Phase& p : t.Phases) {
    for (int i = 0; i < p.Count; ++i) {
      now += p.Every;
      if (p.RembBps) rc.onRemb(now, p.RembBps);
      rc.onReceiverReport(now, p.Loss, p.RttMs < 0 ? std::nullopt : std::optional<milliseconds>(p.RttMs));
    }
  }
  EXPECT_GE(rc.targetKbps(), t.MinKbps);
  EXPECT_LE(rc.targetKbps(), t.MaxKbps);
  EXPECT_EQ(rc.picture().Width, t.Width);
  EXPECT_EQ(rc.picture().FPS, t.FPS);
}

// 1.08^10 = 2.16; 1.08^20 = 4.66. At 0.05 bit a pixel, 1920x1080 at 30 fps
// needs 3110 kbit/s, at 15 fps 1555; 1280x720 at 15 fps 691; 960x540 389;
// 640x360 173, at 10 fps 115, at 5 fps 58.
INSTANTIATE_TEST_SUITE_P(
    RateControl, Trajectories,
    ::testing::Values(
        // A clean link: about 8% a second from the start, and the picture
        // climbs rung by rung (1920x1080 at 15 fps only once 1944 kbit/s have
        // held for 3 s).
        Trajectory{"clean_grows_8pc_a_second", hd(1000), {{10, 1000ms, 0.0, 80, 0}}, 2100, 2220, 1280, 15},
        Trajectory{"clean_reaches_full_picture", hd(1000), {{25, 1000ms, 0.0, 80, 0}}, 6500, 7000, 1920, 30},
        Trajectory{"clean_stops_at_ceiling", hd(1000), {{60, 1000ms, 0.0, 80, 0}}, 8000, 8000, 1920, 30},
        // Reports more often grow no faster per second.
        Trajectory{"frequent_reports_same_growth", hd(1000), {{40, 250ms, 0.0, 80, 0}}, 2100, 2220, 1280, 15},
        // Moderate loss holds the rate where it is.
        Trajectory{"moderate_loss_holds", hd(1000), {{10, 1000ms, 0.05, 80, 0}}, 1000, 1000, 1280, 15},
        // 20% loss: each cut is by 10%; 0.9^5 = 0.59.
        Trajectory{"heavy_loss_cuts", hd(1000), {{5, 1000ms, 0.20, 80, 0}}, 585, 595, 960, 15},
        // 50% loss for long: down to the floor and the smallest, slowest picture.
        Trajectory{"collapse_to_floor", hd(1000), {{20, 1000ms, 0.5, 80, 0}}, 150, 150, 640, 10},
        // Cuts wait 300 ms plus a round trip for the last one to show: ten
        // reports in one second cut no more than three times.
        Trajectory{"cuts_spaced", hd(1000), {{10, 100ms, 0.20, 80, 0}}, 720, 740, 1280, 15},
        // A round trip that keeps growing (a queue filling) backs off 15% a time.
        Trajectory{"growing_rtt_backs_off",
                   hd(2000),
                   {{5, 1000ms, 0.0, 80, 0}, {4, 1000ms, 0.0, 200, 0}},
                   1500,
                   1700,
                   1280,
                   15},
        // A queue that drains (round trip falling, still high) holds; once it
        // is near the lowest, growth starts again: 1000 * 1.08, cut to 918,
        // held, then two seconds of growth (1071).
        Trajectory{"draining_queue_holds",
                   hd(1000),
                   {{1, 1000ms, 0.0, 80, 0},
                    {1, 1000ms, 0.0, 300, 0},
                    {1, 1000ms, 0.0, 280, 0},
                    {1, 1000ms, 0.0, 260, 0},
                    {1, 1000ms, 0.0, 240, 0},
                    {2, 1000ms, 0.0, 90, 0}},
                   1060,
                   1080,
                   1280,
                   15},
        // REMB caps the rate whatever the reports say, and it never goes below the floor.
        Trajectory{"remb_caps", hd(1000), {{30, 1000ms, 0.0, 80, 600'000}}, 600, 600, 960, 15},
        Trajectory{"remb_below_floor", hd(1000), {{5, 1000ms, 0.0, 80, 50'000}}, 150, 150, 640, 10},
        // Reports without a round trip still act on loss.
        Trajectory{"no_rtt_loss_only", hd(1000), {{10, 1000ms, 0.0, -1, 0}}, 2100, 2220, 1280, 15},
        // A max width bounds the ladder's top.
        Trajectory{"max_width_top",
                   RateControlConfig{150, 8000, 8000, 1920, 1080, 960, 30},
                   {{3, 1000ms, 0.0, 80, 0}},
                   8000,
                   8000,
                   960,
                   30}),
    [](const ::testing::TestParamInfo<Trajectory>& p) { return p.param.Name; });

// The loss-based half on its own: one report, one second after the start.
TEST(RateControl, LossStepsFollowTheRule) {
  struct Case {
    double Loss;
    double Factor;  // on the rate, one second after the last report
  };
  const Case cases[] = {{0.0, 1.08},       {0.019, 1.08}, {0.02, 1.0}, {0.10, 1.0},
                        {0.11, 1 - 0.055}, {0.4, 0.8},    {1.0, 0.5}};
  for (const Case& c : cases) {
    RateClock::time_point now{};
    RateController rc(hd(2000), now);
    rc.onReceiverReport(now + 1s, c.Loss, std::nullopt);
    EXPECT_NEAR(rc.targetKbps(), 2000 * c.Factor, 1.0) << "loss " << c.Loss;
  }
}

// Down at once, up one rung at a time after it has fitted for 3 s with a 25%
// margin; a rate that hovers at a rung's edge does not make the picture flap.
TEST(RateControl, PictureHysteresis) {
  RateClock::time_point now{};
  RateController rc(hd(4000), now);
  EXPECT_EQ(rc.picture(), (PicturePlan{1920, 1080, 30}));

  // A REMB of 300 kbit/s: straight down to 640 wide at 15 fps.
  now += 100ms;
  rc.onRemb(now, 300'000);
  EXPECT_EQ(rc.picture(), (PicturePlan{640, 360, 15}));

  // 400 kbit/s would carry 960x540 at 15 fps (389), but not with the
  // 25% margin (486): it stays.
  for (int i = 0; i < 10; ++i) {
    now += 1s;
    rc.onRemb(now, 400'000);
    rc.onReceiverReport(now, 0.0, 80ms);
  }
  EXPECT_EQ(rc.targetKbps(), 400u);
  EXPECT_EQ(rc.picture().Width, 640);

  // The cap lifted: 432, 467, 504 (fits with the margin from here), 544,
  // 588, 635: up one rung 3 s after it first fitted, not before.
  std::vector<int64_t> widths;
  for (int i = 0; i < 6; ++i) {
    now += 1s;
    rc.onRemb(now, 8'000'000);
    rc.onReceiverReport(now, 0.0, 80ms);
    widths.push_back(rc.picture().Width);
  }
  EXPECT_EQ(widths, (std::vector<int64_t>{640, 640, 640, 640, 640, 960}));
  EXPECT_EQ(rc.picture(), (PicturePlan{960, 540, 15}));

  // Below 960's need (389): down at once.
  now += 1s;
  rc.onRemb(now, 380'000);
  EXPECT_EQ(rc.picture().Width, 640);
  // A rate that hovers just above 960's need, dipping back under it, does not
  // bring the bigger picture back.
  int changes = 0;
  int64_t last = rc.picture().Width;
  for (int i = 0; i < 20; ++i) {
    now += 500ms;
    rc.onRemb(now, i % 2 ? 380'000 : 8'000'000);
    rc.onReceiverReport(now, 0.0, 80ms);
    if (rc.picture().Width != last) ++changes, last = rc.picture().Width;
  }
  EXPECT_EQ(changes, 0);
}

// The rungs of a 1280x720 screen, in order: frame rate first, then width,
// then frame rate again.
TEST(RateControl, LadderOrder) {
  RateControlConfig c;
  c.SourceWidth = 1280;
  c.SourceHeight = 720;
  c.MaxFPS = 30;
  c.StartKbps = 8000;
  RateClock::time_point now{};
  RateController rc(c, now);
  const std::vector<PicturePlan> want{{1280, 720, 30}, {1280, 720, 15}, {960, 540, 15},
                                      {640, 360, 15},  {640, 360, 10},  {640, 360, 5}};
  const uint32_t rembs[] = {8000, 1200, 600, 300, 120, 1};
  std::vector<PicturePlan> got;
  RateController low(RateControlConfig{1, 8000, 8000, 1280, 720, 0, 30}, now);
  for (uint32_t kbps : rembs) {
    now += 100ms;
    low.onRemb(now, uint64_t{kbps} * 1000);
    got.push_back(low.picture());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rc.picture(), want.front());

  // A screen that shrinks below a step keeps an exact picture of its own size.
  now += 100ms;
  rc.setSource(800, 600, now);
  EXPECT_EQ(rc.picture(), (PicturePlan{800, 600, 30}));
}

TEST(RateControl, EncoderPlans) {
  struct Case {
    std::string Name;
    std::vector<uint32_t> Kbps;
    std::optional<size_t> Before;
    uint32_t Shared;
    std::optional<size_t> Own;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, 0, std::nullopt},
      {"one", {900}, std::nullopt, 900, std::nullopt},
      {"slowest_rules", {3000, 1000, 2000}, std::nullopt, 1000, std::nullopt},
      {"4x_slower_gets_own", {4000, 1000, 5000}, std::nullopt, 4000, 1},
      {"just_under_4x_shares", {3999, 1000}, std::nullopt, 1000, std::nullopt},
      {"keeps_own_above_3x", {3200, 1000}, 1, 3200, 1},
      {"rejoins_under_3x", {2900, 1000}, 1, 1000, std::nullopt},
      {"other_was_own_4x_rule", {3200, 1000}, 0, 1000, std::nullopt},
      {"stale_index", {8000, 1000}, 7, 8000, 1},
  };
  for (const Case& c : cases) {
    const EncoderPlan p = planEncoders(c.Kbps, c.Before);
    EXPECT_EQ(p.SharedKbps, c.Shared) << c.Name;
    EXPECT_EQ(p.Own, c.Own) << c.Name;
    if (p.Own) {
      EXPECT_EQ(p.OwnKbps, c.Kbps[*p.Own]) << c.Name;
    }
  }
}

// The JPEG road's backlog controller, on sequences of bufferedAmount samples,
// each followed by the frame loop's question whether a frame may go out.
TEST(BacklogControl, Trajectories) {
  struct Sample {
    int Count;
    milliseconds Every;
    uint64_t Bytes;
  };
  // A frame into an empty queue, then the queue above the mark, n times.
  auto fills = [](int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({1, 300ms, 0});
      out.push_back({1, 300ms, 200'000});
    }
    return out;
  };
  auto then = [](std::vector<Sample> a, const std::vector<Sample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string Name;
    std::vector<Sample> Samples;
    JpegLevel Want;
  };
  const Case cases[] = {
      {"idle_stays_best", {{50, 100ms, 0}}, {62, 1280, 15}},
      // A frame went out, and the backlog is above the mark and growing: a level down.
      {"growing_steps_down", {{1, 100ms, 0}, {1, 600ms, 200'000}}, {50, 1280, 15}},
      // Each level's frames fill the queue again: a level down every 600 ms, to the bottom.
      {"growing_long_to_bottom", fills(10), {20, 480, 5}},
      // Above the mark all along: no frame of the new level went out, so the
      // queue still holds the old level's and says nothing of the new one.
      {"stale_queue_one_step", {{1, 100ms, 0}, {40, 100ms, 200'000}}, {50, 1280, 15}},
      // High but draining: hold.
      {"draining_holds",
       {{1, 100ms, 0}, {1, 600ms, 200'000}, {1, 100ms, 190'000}, {1, 600ms, 150'000}, {1, 600ms, 120'000}},
       {50, 1280, 15}},
      // Between the marks: hold, whatever the trend.
      {"between_marks_holds", {{1, 100ms, 0}, {1, 600ms, 200'000}, {40, 100ms, 50'000}}, {50, 1280, 15}},
      // Near empty for 2 s: a level up, and another 2 s later.
      {"not_up_before_2s", then(fills(6), {{20, 100ms, 1000}}), {30, 640, 10}},
      {"up_after_2s", then(fills(6), {{21, 100ms, 1000}}), {40, 640, 10}},
      {"recovers_fully", then(fills(6), {{200, 100ms, 0}}), {62, 1280, 15}},
      // A step up the link did not take (down again within 4 s): the next waits 4 s.
      {"failed_probe_waits_longer",
       then(fills(6), {{21, 100ms, 1000}, {1, 100ms, 0}, {1, 600ms, 200'000}, {30, 100ms, 1000}}),
       {30, 640, 10}},
      {"failed_probe_then_up",
       then(fills(6), {{21, 100ms, 1000}, {1, 100ms, 0}, {1, 600ms, 200'000}, {41, 100ms, 1000}}),
       {40, 640, 10}},
  };
  for (const Case& c : cases) {
    RateClock::time_point now{};
    BacklogController bc(62, 1280, 15, now);
    for (const Sample& s : c.Samples) {
      for (int i = 0; i < s.Count; ++i) {
        now += s.Every;
        bc.onBacklog(now, s.Bytes);
        (void)bc.takeFrame(now);
      }
    }
    EXPECT_EQ(bc.level(), c.Want) << c.Name;
  }
}

// The host's own options bound every level, the level's rate paces frames,
// and no frame goes behind a backlog above the mark.
TEST(BacklogControl, BoundsAndPace) {
  RateClock::time_point now{};
  BacklogController bc(45, 800, 8, now);
  EXPECT_EQ(bc.level(), (JpegLevel{45, 800, 8}));
  int sent = 0;
  for (int i = 0; i < 100; ++i) {  // ticks at 30 a second for 3.3 s
    now += milliseconds(33);
    if (bc.takeFrame(now)) ++sent;
  }
  EXPECT_GE(sent, 25);
  EXPECT_LE(sent, 28);
  for (const uint64_t backlog : {kBacklogHigh, uint64_t{1'000'000}}) {
    now += 1s;
    bc.onBacklog(now, backlog);
    EXPECT_FALSE(bc.takeFrame(now)) << backlog;
  }
  for (int i = 0; i < 10; ++i) {
    now += 300ms;
    bc.onBacklog(now, 0);
    (void)bc.takeFrame(now);
    now += 300ms;
    bc.onBacklog(now, 1'000'000);
  }
  EXPECT_EQ(bc.level(), (JpegLevel{20, 480, 5}));
  sent = 0;
  for (int i = 0; i < 60; ++i) {  // 2 s, between the marks
    now += milliseconds(33);
    bc.onBacklog(now, 50'000);
    if (bc.takeFrame(now)) ++sent;
  }
  EXPECT_GE(sent, 9);
  EXPECT_LE(sent, 11);
}

}  // namespace
}  // namespace farlook::host

namespace farlook::host {
namespace {

// A receiver bounds its estimate by what it receives (1.5 times, in the
// browsers' scheme): a sender with little to send (a still screen) gets a low
// REMB that says nothing of the link. Once sends are counted, an estimate
// above 1.25 times the rate sent over the last 2 s caps nothing; one at or
// below it still does, as does any estimate before the first send.
TEST(RateControl, AnEstimateAboveWhatWasSentIsNoCap) {
  const struct {
    const char* Name;
    bool CountSends;
    uint32_t SentKbps;  // paced over the 2 s before the estimate
    uint64_t RembBps;
    uint32_t WantKbps;
    std::vector<int> RttMs = {};  // reports before the estimate, a second apart, no loss
  } cases[] = {
      {"no sends counted: a cap", false, 0, 300'000, 300},
      {"a still screen: nothing sent, no cap", true, 0, 300'000, 1000},
      {"sent 200, estimate 300: the receiver's bound, no cap", true, 200, 300'000, 1000},
      {"sent 800, estimate 600: congestion, a cap", true, 800, 600'000, 600},
      {"sent 400, estimate 480 (1.2x): a cap", true, 400, 480'000, 480},
      // Held at the start rate by loss between the thresholds.
      {"sent 800, estimate 600, no queue in the round trip: no cap", true, 800, 600'000, 1000, {80, 80, 82}},
      {"sent 800, estimate 600, a queue of 60 ms: a cap", true, 800, 600'000, 600, {80, 80, 140}},
  };
  for (const auto& c : cases) {
    RateClock::time_point now{};
    RateControlConfig cfg;
    cfg.StartKbps = 1000;
    RateController rc(cfg, now);
    for (int i = 0; c.CountSends && i < 30; ++i) {
      now += 100ms;
      rc.onSent(now, static_cast<size_t>(c.SentKbps) * 1000 / 8 / 10);
    }
    for (int rtt : c.RttMs) {
      now += 1s;
      rc.onReceiverReport(now, 0.05, milliseconds(rtt));
      rc.onSent(now, static_cast<size_t>(c.SentKbps) * 1000 / 8);
    }
    rc.onRemb(now, c.RembBps);
    EXPECT_EQ(rc.targetKbps(), c.WantKbps) << c.Name;
  }
}

}  // namespace
}  // namespace farlook::host
