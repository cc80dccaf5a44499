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

// 1.08^3 = 1.26, 1.2^7 = 3.58. At 0.035 bit a pixel, 1920x1080 at 30 fps
// needs 2177 kbit/s, at 20 fps 1452; 1280x720 at 20 fps 645; 960x540 363;
// 640x360 161, at 10 fps 81, at 5 fps 40. A picture steps up at 1.25 times
// its need and down below 0.8 times.
INSTANTIATE_TEST_SUITE_P(
    RateControl, Trajectories,
    ::testing::Values(
        // A clean link: 8% a second for the first 3 s, then 20% (far from
        // the link's limit): 1000 * 1.08^3 * 1.2^7 = 4514. The picture
        // climbs rung by rung (1920x1080 at 20 fps once 1815 kbit/s have
        // held for 3 s).
        Trajectory{"clean_grows_8pc_then_20pc", hd(1000), {{10, 1000ms, 0.0, 80, 0}}, 4480, 4550, 1920, 20},
        Trajectory{"clean_reaches_full_picture", hd(1000), {{25, 1000ms, 0.0, 80, 0}}, 8000, 8000, 1920, 30},
        Trajectory{"clean_stops_at_ceiling", hd(1000), {{60, 1000ms, 0.0, 80, 0}}, 8000, 8000, 1920, 30},
        // Reports more often grow no faster per second.
        Trajectory{"frequent_reports_same_growth", hd(1000), {{40, 250ms, 0.0, 80, 0}}, 4480, 4550, 1920, 20},
        // Reports that come late count their time, up to 2 s each: five 2 s
        // apart grow 1.08^4 * 1.2^6 = 4062 (the fast part begins with the
        // first report after 3 s clean); five 3 s apart 1.08^2 * 1.2^8 = 5015.
        Trajectory{"late_reports_count_their_time", hd(1000), {{5, 2000ms, 0.0, 80, 0}}, 4030, 4100, 1920, 20},
        Trajectory{"very_late_reports_count_2s", hd(1000), {{5, 3000ms, 0.0, 80, 0}}, 4980, 5050, 1920, 20},
        // Moderate loss holds the rate where it is.
        Trajectory{"moderate_loss_holds", hd(1000), {{10, 1000ms, 0.05, 80, 0}}, 1000, 1000, 1280, 20},
        // 20% loss: each cut is by 10%; 0.9^5 = 0.59, still above 0.8 of
        // 1280x720's need.
        Trajectory{"heavy_loss_cuts", hd(1000), {{5, 1000ms, 0.20, 80, 0}}, 585, 595, 1280, 20},
        // After loss the clean time starts again: 900 * 1.08^3 = 1134, and
        // 20% a second from the fourth second on: 1134 * 1.2^7 = 4062.
        Trajectory{"after_loss_8pc_for_3s",
                   hd(1000),
                   {{1, 1000ms, 0.20, 80, 0}, {3, 1000ms, 0.0, 80, 0}},
                   1125,
                   1140,
                   1280,
                   20},
        Trajectory{"after_loss_20pc_once_clean_3s",
                   hd(1000),
                   {{1, 1000ms, 0.20, 80, 0}, {10, 1000ms, 0.0, 80, 0}},
                   4030,
                   4100,
                   1920,
                   20},
        // 50% loss for long: down to the floor, where 640x360 at 20 fps
        // (161) is still within 0.8 of its need.
        Trajectory{"collapse_to_floor", hd(1000), {{20, 1000ms, 0.5, 80, 0}}, 150, 150, 640, 20},
        // Cuts wait 300 ms plus a round trip for the last one to show: ten
        // reports in one second cut no more than three times.
        Trajectory{"cuts_spaced", hd(1000), {{10, 100ms, 0.20, 80, 0}}, 720, 740, 1280, 20},
        // A round trip that keeps growing (a queue filling) backs off 15% a
        // time from its second report on: 2000 * 1.08^3 * 1.2^2 = 3628,
        // three cuts to 2228; 1920x1080 at 30 fps came in on the way up.
        Trajectory{"growing_rtt_backs_off",
                   hd(2000),
                   {{5, 1000ms, 0.0, 80, 0}, {4, 1000ms, 0.0, 200, 0}},
                   2200,
                   2260,
                   1920,
                   30},
        // One report with a queue (the one right after a burst of ours) cuts
        // nothing; growth holds on it and goes on: 1000 * 1.08^4 = 1360.
        Trajectory{"one_queued_report_does_not_cut",
                   hd(1000),
                   {{1, 1000ms, 0.0, 80, 0}, {1, 1000ms, 0.0, 300, 0}, {3, 1000ms, 0.0, 80, 0}},
                   1350,
                   1370,
                   1280,
                   20},
        // A queue that drains (round trip falling, still high) holds; once it
        // is near the lowest, growth starts again: 1000 * 1.08, cut to 918
        // on the second report with a queue, held, then two seconds of
        // growth (1071).
        Trajectory{"draining_queue_holds",
                   hd(1000),
                   {{1, 1000ms, 0.0, 80, 0},
                    {1, 1000ms, 0.0, 300, 0},
                    {1, 1000ms, 0.0, 320, 0},
                    {1, 1000ms, 0.0, 280, 0},
                    {1, 1000ms, 0.0, 260, 0},
                    {1, 1000ms, 0.0, 240, 0},
                    {2, 1000ms, 0.0, 90, 0}},
                   1060,
                   1080,
                   1280,
                   20},
        // REMB caps the rate whatever the reports say, and it never goes below the floor.
        Trajectory{"remb_caps", hd(1000), {{30, 1000ms, 0.0, 80, 600'000}}, 600, 600, 1280, 20},
        Trajectory{"remb_below_floor", hd(1000), {{5, 1000ms, 0.0, 80, 50'000}}, 150, 150, 640, 20},
        // Reports without a round trip still act on loss.
        Trajectory{"no_rtt_loss_only", hd(1000), {{10, 1000ms, 0.0, -1, 0}}, 4480, 4550, 1920, 20},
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

  // A REMB of 250 kbit/s: straight down to 640 wide at 20 fps (960x540
  // would need 0.8 * 363 = 290).
  now += 100ms;
  rc.onRemb(now, 250'000);
  EXPECT_EQ(rc.picture(), (PicturePlan{640, 360, 20}));

  // 400 kbit/s would carry 960x540 at 20 fps (363), but not with the
  // 25% margin (454): it stays.
  for (int i = 0; i < 10; ++i) {
    now += 1s;
    rc.onRemb(now, 400'000);
    rc.onReceiverReport(now, 0.0, 80ms);
  }
  EXPECT_EQ(rc.targetKbps(), 400u);
  EXPECT_EQ(rc.picture().Width, 640);

  // The cap lifted, on a link clean for long (20% a second): 480 (fits with
  // the margin from here), 576, 691, 829: up one rung 3 s after it first
  // fitted, not before.
  std::vector<int64_t> widths;
  for (int i = 0; i < 6; ++i) {
    now += 1s;
    rc.onRemb(now, 8'000'000);
    rc.onReceiverReport(now, 0.0, 80ms);
    widths.push_back(rc.picture().Width);
  }
  EXPECT_EQ(widths, (std::vector<int64_t>{640, 640, 640, 960, 960, 960}));
  EXPECT_EQ(rc.picture(), (PicturePlan{960, 540, 20}));

  // Below 0.8 of 960's need (290): down at once.
  now += 1s;
  rc.onRemb(now, 280'000);
  EXPECT_EQ(rc.picture().Width, 640);
  // A rate that hovers just above 960's need, dipping back under it, does not
  // bring the bigger picture back.
  int changes = 0;
  int64_t last = rc.picture().Width;
  for (int i = 0; i < 20; ++i) {
    now += 500ms;
    rc.onRemb(now, i % 2 ? 280'000 : 8'000'000);
    rc.onReceiverReport(now, 0.0, 80ms);
    if (rc.picture().Width != last) ++changes, last = rc.picture().Width;
  }
  EXPECT_EQ(changes, 0);
}

// An encoder that leaves much of its target unused shows nothing of the
// link: the target grows no further than 1.5 times what was sent lately, and
// the picture no further than that target carries; a still screen (nothing
// sent) holds the target where it is. One that fills it grows as the
// reports allow.
TEST(RateControl, ATargetTheEncoderDoesNotFillGrowsNoFurther) {
  struct Case {
    std::string Name;
    double SentShare;  // of the target, a frame every 50 ms
    bool Still;        // nothing sent after the first 2 s
    int64_t WidthAt10s;
    uint32_t MinKbpsAt10s, MaxKbpsAt10s;
  };
  // 1280x720 at 20 fps needs 645 (up at 806).
  const Case cases[] = {
      // Sends 40% of 500: 1.5 * 200 = 300 is below the target, which stays.
      {"fills little", 0.4, false, 960, 500, 500},
      {"a still screen", 0.0, true, 960, 500, 500},
      // 90%: 1.5 * 450 = 675 above it; 20% a second from 3 s on (within
      // 1.5 times what was sent), and 1280 comes by its need.
      {"fills its target", 0.9, false, 1280, 1500, 2300},
  };
  for (const Case& c : cases) {
    RateControlConfig cfg;
    cfg.SourceWidth = 1280;
    cfg.SourceHeight = 720;
    cfg.MaxFPS = 20;
    cfg.StartKbps = 500;
    RateClock::time_point now{};
    RateController rc(cfg, now);
    ASSERT_EQ(rc.picture().Width, 960) << c.Name;
    for (int ms = 50; ms <= 10000; ms += 50) {
      now = RateClock::time_point{milliseconds(ms)};
      const double share = c.Still ? (ms <= 2000 ? 0.4 : 0.0) : c.SentShare;
      if (share > 0) rc.onSent(now, static_cast<size_t>(rc.targetKbps() * share * 1000 / 8 / 20));
      if (ms % 1000 == 0) rc.onReceiverReport(now, 0.0, 80ms);
    }
    EXPECT_EQ(rc.picture().Width, c.WidthAt10s) << c.Name;
    EXPECT_GE(rc.targetKbps(), c.MinKbpsAt10s) << c.Name;
    EXPECT_LE(rc.targetKbps(), c.MaxKbpsAt10s) << c.Name;
  }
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
  const std::vector<PicturePlan> want{{1280, 720, 30}, {1280, 720, 20}, {960, 540, 20},
                                      {640, 360, 20},  {640, 360, 10},  {640, 360, 5}};
  // Each below 0.8 of the need of the rung above it.
  const uint32_t rembs[] = {8000, 700, 400, 200, 100, 1};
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

namespace farlook::host {
namespace {

// The peer's key frame requests against the key frames sent: which ticks
// make one. Times in ms on a made-up clock; each case has one round trip.
TEST(KeyframeRequests, GrantedOnceASpacingAndNotWhileOneIsOnItsWay) {
  enum Kind { Request, Sent, Take };
  struct Event {
    int Ms;
    Kind What;
    bool Granted = false;  // for Take
  };
  struct Case {
    std::string Name;
    std::optional<int> RttMs;
    std::vector<Event> Events;
  };
  const Case cases[] = {
      {"nothing asked, nothing made", 80, {{0, Take}, {5000, Take}}},
      {"a first request at once, once", 80, {{0, Request}, {0, Take, true}, {10, Take}}},
      // In flight: 2 round trips plus 200 ms after the key frame.
      {"a request while the key frame is on its way is dropped", 80, {{0, Sent}, {300, Request}, {3000, Take}}},
      {"a later one waits for the spacing (1 s)",
       80,
       {{0, Sent}, {500, Request}, {600, Take}, {999, Take}, {1000, Take, true}, {1100, Take}}},
      // 3 round trips of 500 ms: 1.5 s; in flight until 1.2 s.
      {"a long round trip spaces them more",
       500,
       {{0, Sent}, {1100, Request}, {1300, Request}, {1400, Take}, {1500, Take, true}}},
      {"a burst of requests gives one key frame",
       80,
       {{0, Request},
        {0, Take, true},
        {0, Sent},
        {400, Request},
        {700, Request},
        {900, Request},
        {1000, Take, true},
        {1000, Sent},
        {1100, Take},
        {2500, Take}}},
      {"a key frame made for another reason answers a waiting request",
       80,
       {{0, Sent}, {500, Request}, {800, Sent}, {1900, Take}}},
      {"no round trip yet: 200 ms in flight",
       std::nullopt,
       {{0, Sent}, {150, Request}, {250, Request}, {999, Take}, {1000, Take, true}}},
  };
  for (const Case& c : cases) {
    KeyframeRequests k;
    const auto rtt = c.RttMs ? std::optional<milliseconds>(*c.RttMs) : std::nullopt;
    for (const Event& e : c.Events) {
      const RateClock::time_point at{milliseconds(e.Ms)};
      if (e.What == Request) k.onRequest(at, rtt);
      if (e.What == Sent) k.onKeyframeSent(at);
      if (e.What == Take) {
        EXPECT_EQ(k.take(at, rtt), e.Granted) << c.Name << " at " << e.Ms << " ms";
      }
    }
  }
}

}  // namespace
}  // namespace farlook::host
