// The video road of a session against a fake connection, track and encoder:
// when the session takes video instead of JPEG, how the frame loop shares
// one encoder among sessions of a codec, and what makes it encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/frames/frame_loop.h"
#include "host/sessions/session_state.h"
#include "host/frames/video_road.h"
#include "support/fake_channel.h"

namespace {

using farlook::SignalMsg;
using farlook::host::EncodedVideoFrame;
using farlook::host::FrameLoopState;
using farlook::host::FrameOptions;
using farlook::host::FrameSettings;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::SessionState;
using farlook::host::TickResult;
using farlook::host::VideoCodec;
using farlook::host::VideoEncoder;
using farlook::host::VideoEncoderSettings;
using farlook::host::VideoRoad;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using farlook::platform::ScreenChange;
using farlook::webrtc::VideoTrackState;
using namespace std::chrono_literals;

class FakeTrack final : public farlook::webrtc::VideoTrack {
 public:
  struct Sent {
    std::vector<uint8_t> Data;
    bool Keyframe;
  };
  std::atomic<VideoTrackState> State{VideoTrackState::Offered};
  std::atomic<bool> Open{false};
  std::string Codec;
  std::vector<std::string> Offered;
  std::function<void()> Keyframe;
  std::function<void(uint64_t)> Estimate;
  std::function<void(const farlook::webrtc::ReceiverReport&)> Report;
  std::vector<Sent> Frames;

  VideoTrackState state() const override { return State; }
  std::string codec() const override { return Codec; }
  std::vector<std::string> Kept;  // the codecs the answer kept; empty: Codec alone
  bool isOpen() const override { return State == VideoTrackState::Accepted && Open; }
  bool switchCodec(const std::string& codec) override {
    if (std::find(Kept.begin(), Kept.end(), codec) == Kept.end()) return false;
    Codec = codec;
    return true;
  }
  bool sendFrame(std::span<const uint8_t> frame, std::chrono::microseconds, bool keyframe) override {
    if (!isOpen()) return false;
    Frames.push_back({{frame.begin(), frame.end()}, keyframe});
    return true;
  }
  void onKeyframeRequest(std::function<void()> h) override { Keyframe = std::move(h); }
  void onBitrateEstimate(std::function<void(uint64_t)> h) override { Estimate = std::move(h); }
  void onReceiverReport(std::function<void(const farlook::webrtc::ReceiverReport&)> h) override {
    Report = std::move(h);
  }
  void close() override { State = VideoTrackState::Closed; }
};

class FakePeer final : public farlook::webrtc::PeerConnection {
 public:
  std::shared_ptr<FakeTrack> Track = std::make_shared<FakeTrack>();
  std::atomic<int> Offers{0};
  std::shared_ptr<farlook::webrtc::DataChannel> createDataChannel(const std::string&,
                                                                  const farlook::webrtc::DataChannelInit&) override {
    return nullptr;
  }
  void onLocalCandidate(farlook::webrtc::CandidateHandler) override {}
  void onStateChange(farlook::webrtc::StateHandler) override {}
  std::optional<farlook::webrtc::Description> createOffer() override {
    ++Offers;
    return farlook::webrtc::Description{"offer", "v=0 with video"};
  }
  bool setLocalDescription(const farlook::webrtc::Description&) override { return true; }
  std::optional<farlook::webrtc::Description> localDescription() override { return std::nullopt; }
  bool setRemoteDescription(const farlook::webrtc::Description&) override { return true; }
  bool addIceCandidate(const std::string&) override { return true; }
  void close() override {}
  std::shared_ptr<farlook::webrtc::VideoTrack> addVideoTrack(const std::vector<std::string>& codecs) override {
    Track->Offered = codecs;
    return Track;
  }
};

// Frames of the size the bitrate gives each (a rate control fills its
// target, and the host's controller watches what is sent), whose first two
// bytes say which encode made them.
class FakeEncoder final : public VideoEncoder {
 public:
  struct Log {
    std::mutex Mu;
    std::vector<VideoEncoderSettings> Made;
    std::vector<bool> Forced;
    std::vector<uint32_t> Bitrates;
    // What each encode takes on the made-up clock (none when empty): by
    // codec, the encode's number (from 0) and whether it is a key frame.
    std::function<std::chrono::nanoseconds(VideoCodec, int, bool)> Cost;
    std::chrono::steady_clock::time_point Clock{};
    std::map<VideoCodec, int> Count;
  };
  FakeEncoder(const VideoEncoderSettings& s, std::shared_ptr<Log> log)
      : s_(s), log_(std::move(log)), kbps_(s.BitrateKbps), fps_(std::max(s.FPS, 1)) {}
  VideoCodec codec() const override { return s_.Codec; }
  int width() const override { return s_.Width; }
  int height() const override { return s_.Height; }
  bool encode(const RGBAImage& picture, std::chrono::microseconds, bool forceKeyframe,
              EncodedVideoFrame& out) override {
    if (picture.width() != s_.Width || picture.height() != s_.Height) return false;
    std::lock_guard lock(log_->Mu);
    if (log_->Cost) log_->Clock += log_->Cost(s_.Codec, log_->Count[s_.Codec]++, forceKeyframe);
    out.Keyframe = forceKeyframe || log_->Forced.empty();
    log_->Forced.push_back(forceKeyframe);
    out.Data.assign(std::max<size_t>(2, size_t{kbps_} * 1000 / 8 / static_cast<size_t>(fps_)), 0);
    out.Data[0] = static_cast<uint8_t>(log_->Forced.size());
    out.Data[1] = static_cast<uint8_t>(s_.Codec == VideoCodec::VP9);
    return true;
  }
  void setBitrate(uint32_t kbps) override {
    std::lock_guard lock(log_->Mu);
    log_->Bitrates.push_back(kbps);
    kbps_ = kbps;
  }
  void setFrameRate(int fps) override { fps_ = std::max(fps, 1); }

 private:
  VideoEncoderSettings s_;
  std::shared_ptr<Log> log_;
  uint32_t kbps_;
  int fps_;
};

RGBAImage solid(int64_t w, int64_t h, uint8_t v) {
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Order = PixelOrder::BGRX;
  img.Pixels.assign(static_cast<size_t>(w * h * 4), v);
  return img;
}

class FakeDesktop final : public farlook::platform::Desktop {
 public:
  RGBAImage Image = solid(640, 360, 40);
  bool Drawn = true;
  int Captures = 0;
  // A second monitor of its own shade beside the primary, when set.
  std::optional<farlook::platform::Rectangle> Side;
  uint8_t SideShade = 200;
  int AreaCaptures = 0;
  void draw(uint8_t v) {
    Image = solid(640, 360, v);
    Drawn = true;
  }
  std::vector<farlook::platform::Monitor> monitors() override {
    if (!Side) return Desktop::monitors();
    return {{0, "MAIN", {{0, 0}, {640, 360}}, true}, {1, "SIDE", *Side, false}};
  }
  std::optional<RGBAImage> captureArea(const farlook::platform::Rectangle& area) override {
    ++AreaCaptures;
    Drawn = false;
    RGBAImage out = solid(area.Max.X - area.Min.X, area.Max.Y - area.Min.Y, 0);
    for (int64_t y = area.Min.Y; y < area.Max.Y; ++y)
      for (int64_t x = area.Min.X; x < area.Max.X; ++x) {
        const bool side = Side && x >= Side->Min.X && x < Side->Max.X && y >= Side->Min.Y && y < Side->Max.Y;
        const bool primary = x >= 0 && x < 640 && y >= 0 && y < 360;
        const uint8_t v = side ? SideShade : primary ? Image.Pixels[static_cast<size_t>((y * 640 + x) * 4)] : 0;
        std::fill_n(out.Pixels.data() + (y - area.Min.Y) * out.Stride + (x - area.Min.X) * 4, 4, v);
      }
    return out;
  }
  ScreenChange screenChanged() override { return Drawn ? ScreenChange::Changed : ScreenChange::Unchanged; }
  farlook::platform::ScreenSize screenSize() override { return {Image.width(), Image.height()}; }
  std::optional<RGBAImage> captureScreen() override { return Image; }
  std::optional<RGBAImage> captureFrame() override {
    ++Captures;
    Drawn = false;
    return Image;
  }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}
};

struct Controller {
  std::shared_ptr<FakePeer> PC;
  std::shared_ptr<farlook::testsupport::RecordingChannel> Frames;
  std::shared_ptr<SessionState> Session;
  std::shared_ptr<VideoRoad> Road;
  std::shared_ptr<std::vector<SignalMsg>> Signals;
};

struct World {
  Registry Reg;
  FakeDesktop Desktop;
  FrameLoopState State;
  FrameSettings Settings;
  std::shared_ptr<FakeEncoder::Log> Log = std::make_shared<FakeEncoder::Log>();
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::time_point{} + 1h;

  World() {
    Settings.FPS = 30;
    State.EncodeClock = [log = Log] {
      std::lock_guard lock(log->Mu);
      return log->Clock;
    };
    State.MakeVideoEncoder = [log = Log](const VideoEncoderSettings& s) -> std::unique_ptr<VideoEncoder> {
      {
        std::lock_guard lock(log->Mu);
        log->Made.push_back(s);
      }
      return std::make_unique<FakeEncoder>(s, log);
    };
  }

  Controller join(const std::string& id, FrameOptions options = {}) {
    Controller c;
    c.PC = std::make_shared<FakePeer>();
    c.Frames = std::make_shared<farlook::testsupport::RecordingChannel>();
    c.Session = std::make_shared<SessionState>(id);
    c.Signals = std::make_shared<std::vector<SignalMsg>>();
    auto mu = std::make_shared<std::mutex>();
    c.Road = std::make_shared<VideoRoad>(id, c.PC, [signals = c.Signals, mu](const SignalMsg& m) {
      std::lock_guard lock(*mu);
      signals->push_back(m);
    });
    c.Session->onOptions([road = c.Road](const FrameOptions& o) { road->want(o.Video); });
    c.Session->setOptions(options);
    auto entry = std::make_shared<PeerEntry>();
    entry->PC = c.PC;
    entry->FramesDC = c.Frames;
    entry->Session = c.Session;
    entry->Video = c.Road;
    Reg.peers[id] = entry;
    return c;
  }

  TickResult tick() {
    Now += farlook::host::frameInterval(Settings.FPS);
    return farlook::host::tickOnce(Settings, Reg, Desktop, State, Now);
  }
};

// Waits for the offer made away from the caller's thread.
bool offered(const Controller& c) {
  for (int i = 0; i < 200 && c.PC->Offers == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(10ms);
  return c.PC->Offers == 1;
}

void accept(Controller& c, const std::string& codec) {
  c.PC->Track->Codec = codec;
  c.PC->Track->State = VideoTrackState::Accepted;
  c.Road->answered();
  c.PC->Track->Open = true;
}

FrameOptions video(std::vector<std::string> codecs, bool cursor = false) {
  FrameOptions o;
  o.ChangesOnly = true;
  o.Cursor = cursor;
  o.Video = std::move(codecs);
  return o;
}

TEST(VideoRoad, JpegUntilTheTrackIsOpenThenVideoOnlyAndJpegAgainWhenAskedSo) {
  World w;
  Controller c = w.join("a");
  // Asked: one new offer, under the session's id, with the codecs in order.
  c.Session->setOptions(video({"vp9", "VP8", "H264"}));
  ASSERT_TRUE(offered(c));
  ASSERT_EQ(c.Signals->size(), 1u);
  EXPECT_EQ((*c.Signals)[0].Type, "offer");
  EXPECT_EQ((*c.Signals)[0].SessionID, "a");
  EXPECT_EQ(c.PC->Track->Offered, (std::vector<std::string>{"VP9", "VP8"}));

  // Offered, not answered: JPEG frames go on.
  EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(c.Frames->sent().size(), 1u);
  // Answered, not yet open: still JPEG.
  c.PC->Track->Codec = "VP9";
  c.PC->Track->State = VideoTrackState::Accepted;
  c.Road->answered();
  w.Desktop.draw(50);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(c.Frames->sent().size(), 2u);
  EXPECT_TRUE(c.PC->Track->Frames.empty());

  // Open: a key frame first, and no JPEG from now on.
  c.PC->Track->Open = true;
  for (int t = 0; t < 3; ++t) {
    w.Desktop.draw(static_cast<uint8_t>(60 + t));
    EXPECT_EQ(w.tick(), TickResult::Sent);
  }
  EXPECT_EQ(c.Frames->sent().size(), 2u);
  ASSERT_EQ(c.PC->Track->Frames.size(), 3u);
  EXPECT_TRUE(c.PC->Track->Frames[0].Keyframe);
  EXPECT_FALSE(c.PC->Track->Frames[1].Keyframe);
  ASSERT_EQ(w.Log->Made.size(), 1u);
  EXPECT_EQ(w.Log->Made[0].Codec, VideoCodec::VP9);
  EXPECT_EQ(w.Log->Made[0].Width, 640);

  // Options without video: JPEG again, on the next tick.
  c.Session->setOptions(video({}));
  w.Desktop.draw(90);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(c.Frames->sent().size(), 3u);
  EXPECT_EQ(c.PC->Track->Frames.size(), 3u);
  // And video again, from a key frame, with no second offer.
  c.Session->setOptions(video({"VP9"}));
  w.Desktop.draw(91);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(c.PC->Track->Frames.size(), 4u);
  EXPECT_TRUE(c.PC->Track->Frames[3].Keyframe);
  EXPECT_EQ(c.PC->Offers, 1);
}

TEST(VideoRoad, RefusedClosedOrUnencodableVideoLeavesTheSessionOnJpeg) {
  enum class Way { Refused, Closed, NoEncoder };
  for (Way way : {Way::Refused, Way::Closed, Way::NoEncoder}) {
    World w;
    Controller c = w.join("a", video({"VP8"}));
    ASSERT_TRUE(offered(c));
    if (way == Way::Refused) {
      c.PC->Track->State = VideoTrackState::Refused;
      c.Road->answered();
    } else {
      accept(c, "VP8");
    }
    if (way == Way::NoEncoder) w.State.MakeVideoEncoder = [](const VideoEncoderSettings&) { return nullptr; };
    w.tick();
    if (way == Way::Closed) c.PC->Track->State = VideoTrackState::Closed;
    const size_t jpeg = c.Frames->sent().size();
    for (int t = 0; t < 3; ++t) {
      w.Desktop.draw(static_cast<uint8_t>(10 + t));
      EXPECT_EQ(w.tick(), TickResult::Sent) << static_cast<int>(way);
    }
    EXPECT_EQ(c.Frames->sent().size(), jpeg + 3) << static_cast<int>(way);
    EXPECT_FALSE(c.Road->activeCodec().has_value()) << static_cast<int>(way);
  }
}

TEST(VideoLoop, OneEncoderPerCodecAndPointerKindAtTheLowestRateOfItsSessions) {
  World w;
  Controller a = w.join("a", video({"VP8"}));
  Controller b = w.join("b", video({"VP8"}));
  Controller p = w.join("p", video({"VP8"}, true));  // with the pointer drawn in
  Controller n = w.join("n", video({"VP9", "VP8"}));
  for (Controller* c : {&a, &b, &p, &n}) ASSERT_TRUE(offered(*c));
  accept(a, "VP8");
  accept(b, "VP8");
  accept(p, "VP8");
  accept(n, "VP9");
  EXPECT_EQ(w.tick(), TickResult::Sent);
  // Three encoders (VP8 plain, VP8 with pointer, VP9), one encode each.
  ASSERT_EQ(w.Log->Made.size(), 3u);
  EXPECT_EQ(w.State.VideoEncodes, 3);
  ASSERT_EQ(a.PC->Track->Frames.size(), 1u);
  ASSERT_EQ(b.PC->Track->Frames.size(), 1u);
  EXPECT_EQ(a.PC->Track->Frames[0].Data, b.PC->Track->Frames[0].Data) << "one frame for both";
  EXPECT_NE(a.PC->Track->Frames[0].Data, p.PC->Track->Frames[0].Data);
  EXPECT_EQ(n.PC->Track->Frames[0].Data[1], 1) << "VP9";
  for (const Controller* c : {&a, &b, &p, &n}) EXPECT_TRUE(c->Frames->sent().empty());
  // b's link loses a third of its packets: its rate is cut, and the encoder
  // a and b share follows it down.
  b.Road->reported({0.3, std::nullopt}, w.Now);
  w.Desktop.draw(77);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_LT(b.Road->plannedKbps(), a.Road->plannedKbps());
  EXPECT_EQ(w.Log->Made.size(), 3u);
  EXPECT_NE(std::find(w.Log->Bitrates.begin(), w.Log->Bitrates.end(), b.Road->plannedKbps()), w.Log->Bitrates.end());
  EXPECT_EQ(a.PC->Track->Frames.back().Data, b.PC->Track->Frames.back().Data) << "still one frame for both";
}

TEST(VideoLoop, AStillScreenEncodesNothingUntilAChangeOrAKeyframeRequest) {
  World w;
  Controller a = w.join("a", video({"VP8"}));
  ASSERT_TRUE(offered(a));
  accept(a, "VP8");
  EXPECT_EQ(w.tick(), TickResult::Sent);
  const int captures = w.Desktop.Captures;
  for (int t = 0; t < 60; ++t) EXPECT_EQ(w.tick(), TickResult::NothingToSend) << t;
  EXPECT_EQ(w.Desktop.Captures, captures) << "no capture for a still screen";
  EXPECT_EQ(w.State.VideoEncodes, 1);
  // PLI: a key frame of the same picture.
  a.PC->Track->Keyframe();
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(a.PC->Track->Frames.size(), 2u);
  EXPECT_TRUE(a.PC->Track->Frames[1].Keyframe);
  // A change: an inter frame.
  w.Desktop.draw(99);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(a.PC->Track->Frames.size(), 3u);
  EXPECT_FALSE(a.PC->Track->Frames[2].Keyframe);
  // A second session joining the same encoder gets a key frame, and so does
  // the first (they share the stream).
  Controller b = w.join("b", video({"VP8"}));
  ASSERT_TRUE(offered(b));
  accept(b, "VP8");
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(b.PC->Track->Frames.size(), 1u);
  EXPECT_TRUE(b.PC->Track->Frames[0].Keyframe);
  EXPECT_EQ(a.PC->Track->Frames.back().Data, b.PC->Track->Frames[0].Data);
}

TEST(VideoLoop, EachMonitorHasItsEncoderAndAChangeOfMonitorStartsFromAKeyFrameOfTheOther) {
  World w;
  w.Desktop.Side = farlook::platform::Rectangle{{640, 0}, {960, 240}};
  auto onSide = [](FrameOptions o) {
    o.Monitor = 1;
    return o;
  };
  Controller a = w.join("a", onSide(video({"VP8"})));
  Controller b = w.join("b", onSide(video({"VP8"})));
  Controller c = w.join("c", video({"VP8"}));
  for (Controller* x : {&a, &b, &c}) ASSERT_TRUE(offered(*x));
  accept(a, "VP8");
  accept(b, "VP8");
  accept(c, "VP8");
  EXPECT_EQ(w.tick(), TickResult::Sent);
  // One capture around both monitors, one encoder and one encode for each.
  EXPECT_EQ(w.Desktop.AreaCaptures, 1);
  EXPECT_EQ(w.Desktop.Captures, 0);
  ASSERT_EQ(w.Log->Made.size(), 2u);
  std::vector<std::pair<int, int>> sizes;
  for (const auto& m : w.Log->Made) sizes.emplace_back(m.Width, m.Height);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{320, 240}, {640, 360}}));
  EXPECT_EQ(w.State.VideoEncodes, 2);
  ASSERT_EQ(a.PC->Track->Frames.size(), 1u);
  ASSERT_EQ(c.PC->Track->Frames.size(), 1u);
  EXPECT_EQ(a.PC->Track->Frames[0].Data, b.PC->Track->Frames[0].Data);
  EXPECT_NE(a.PC->Track->Frames[0].Data, c.PC->Track->Frames[0].Data);

  // A change on the primary only: the side monitor's encoder has nothing to do.
  w.Desktop.draw(99);
  EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(w.State.VideoEncodes, 3);
  EXPECT_EQ(a.PC->Track->Frames.size(), 1u);
  ASSERT_EQ(c.PC->Track->Frames.size(), 2u);
  EXPECT_FALSE(c.PC->Track->Frames[1].Keyframe);

  // c moves to the side monitor: it joins that encoder from a key frame,
  // which a and b take too, and no new encoder is made.
  c.Session->setOptions(onSide(video({"VP8"})));
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(c.PC->Track->Frames.size(), 3u);
  EXPECT_TRUE(c.PC->Track->Frames[2].Keyframe);
  ASSERT_EQ(a.PC->Track->Frames.size(), 2u);
  EXPECT_EQ(a.PC->Track->Frames[1].Data, c.PC->Track->Frames[2].Data);
  EXPECT_EQ(w.Log->Made.size(), 2u);
  // And back: a key frame of the primary.
  c.Session->setOptions(video({"VP8"}));
  EXPECT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(c.PC->Track->Frames.size(), 4u);
  EXPECT_TRUE(c.PC->Track->Frames[3].Keyframe);
  EXPECT_EQ(a.PC->Track->Frames.size(), 2u);
}

// VP9 is kept where it holds the frame rate: at 30 fps the median of its
// last 15 inter frames must be at most half of 33.3 ms. Else its sessions go
// VP8, from a key frame, where their answer kept VP8, and a session that
// comes later goes VP8 at once.
TEST(VideoLoop, Vp9IsKeptOnlyWhileItHoldsTheFrameRate) {
  using ns = std::chrono::nanoseconds;
  const struct Case {
    const char* Name;
    std::vector<std::string> Kept;
    std::function<ns(VideoCodec, int, bool)> Cost;
    bool GoesVP8;
  } cases[] = {
      {"fast VP9", {"VP9", "VP8"}, [](VideoCodec, int, bool) { return ns(10ms); }, false},
      {"just within", {"VP9", "VP8"}, [](VideoCodec, int, bool) { return ns(16ms); }, false},
      {"slow VP9", {"VP9", "VP8"}, [](VideoCodec, int, bool) { return ns(25ms); }, true},
      {"slow VP9, answer kept VP9 only", {"VP9"}, [](VideoCodec, int, bool) { return ns(25ms); }, false},
      {"only key frames slow",
       {"VP9", "VP8"},
       [](VideoCodec, int, bool key) { return key ? ns(200ms) : ns(10ms); },
       false},
      {"a few slow ticks",
       {"VP9", "VP8"},
       [](VideoCodec, int n, bool) { return n % 5 == 0 ? ns(90ms) : ns(10ms); },
       false},
      {"slowing down", {"VP9", "VP8"}, [](VideoCodec, int n, bool) { return n < 20 ? ns(10ms) : ns(30ms); }, true},
  };
  for (const Case& c : cases) {
    World w;
    w.Log->Cost = c.Cost;
    Controller a = w.join("a", video({"VP9", "VP8"}));
    ASSERT_TRUE(offered(a));
    accept(a, "VP9");
    a.PC->Track->Kept = c.Kept;
    for (int t = 0; t < 40; ++t) {
      w.Desktop.draw(static_cast<uint8_t>(t));
      ASSERT_EQ(w.tick(), TickResult::Sent) << c.Name << " tick " << t;
    }
    const auto& frames = a.PC->Track->Frames;
    const auto vp8At = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.Data[1] == 0; });
    EXPECT_EQ(vp8At != frames.end(), c.GoesVP8) << c.Name;
    EXPECT_EQ(a.PC->Track->Codec, c.GoesVP8 ? "VP8" : "VP9") << c.Name;
    if (!c.GoesVP8) continue;
    // The change comes once the window has the evidence, from a key frame,
    // and every frame after it is VP8.
    EXPECT_TRUE(vp8At->Keyframe) << c.Name;
    EXPECT_GE(vp8At - frames.begin(), static_cast<long>(farlook::host::kEncodeWindow)) << c.Name;
    EXPECT_TRUE(std::all_of(vp8At, frames.end(), [](const auto& f) { return f.Data[1] == 0; })) << c.Name;
    // A session that comes later asking for VP9 first gets VP8 from its first frame.
    Controller b = w.join("b", video({"VP9", "VP8"}));
    ASSERT_TRUE(offered(b));
    accept(b, "VP9");
    b.PC->Track->Kept = c.Kept;
    w.Desktop.draw(200);
    EXPECT_EQ(w.tick(), TickResult::Sent) << c.Name;
    ASSERT_EQ(b.PC->Track->Frames.size(), 1u) << c.Name;
    EXPECT_EQ(b.PC->Track->Frames[0].Data[1], 0) << c.Name;
    EXPECT_TRUE(b.PC->Track->Frames[0].Keyframe) << c.Name;
  }
}

// The rule's own arithmetic: no verdict before the window is full; the
// median, not the mean, so that a few slow ticks do not count.
TEST(VideoLoop, EncodeTimesJudgeByTheMedianOfAFullWindow) {
  using farlook::host::EncodeTimes;
  using farlook::host::kEncodeWindow;
  EncodeTimes t;
  for (size_t i = 0; i + 1 < kEncodeWindow; ++i) t.add(100ms);
  EXPECT_FALSE(t.median().has_value());
  EXPECT_TRUE(farlook::host::keepsFrameRate(t, 30)) << "no verdict yet";
  t.add(100ms);
  EXPECT_FALSE(farlook::host::keepsFrameRate(t, 30));
  EXPECT_TRUE(farlook::host::keepsFrameRate(t, 5)) << "half of 200 ms";
  // The window moves: 15 fast encodes later the old slow ones are gone.
  for (size_t i = 0; i < kEncodeWindow / 2 + 1; ++i) t.add(5ms);
  EXPECT_EQ(*t.median(), std::chrono::nanoseconds(5ms));
  EXPECT_TRUE(farlook::host::keepsFrameRate(t, 30));
}

TEST(VideoRoad, TheBitrateFollowsTheReceiverReportsWithTheEstimateAsACapElseTheDefaultForThePicture) {
  using farlook::webrtc::ReceiverReport;
  const uint32_t start = farlook::host::defaultVideoKbps(1280, 720, 15);
  // Each case a fresh road, its reports and estimates handed in through the
  // track's own handlers, as the stack does.
  const struct {
    const char* Name;
    std::vector<ReceiverReport> Reports;
    std::vector<uint64_t> Estimates;
    uint32_t MinKbps, MaxKbps;
  } cases[] = {
      {"nothing heard: the default for the picture", {}, {}, start, start},
      {"half the packets lost: cut by a quarter", {{0.5, std::nullopt}}, {}, start * 3 / 4 - 1, start * 3 / 4 + 1},
      {"a few lost: held", {{0.05, 40ms}}, {}, start, start},
      {"an estimate below the rate caps it", {}, {400'000}, 400, 400},
      {"an estimate below the floor: the floor",
       {},
       {1'000},
       farlook::host::kVideoFloorKbps,
       farlook::host::kVideoFloorKbps},
      // The estimate is a cap, not a target: the rate does not jump to it.
      {"a cap lifted far above: no jump", {}, {400'000, 1'000'000'000}, 400, 400},
      {"an estimate far above: no jump", {}, {1'000'000'000}, start, start},
  };
  for (const auto& e : cases) {
    World w;
    Controller c = w.join("a", video({"VP8"}));
    ASSERT_TRUE(offered(c));
    ASSERT_TRUE(c.PC->Track->Report && c.PC->Track->Estimate) << "the road listens to its track";
    EXPECT_EQ(c.Road->plannedKbps(), 0u);
    (void)c.Road->targetKbps(1280, 720, 15);  // the controller starts with the first plan
    for (uint64_t bps : e.Estimates) c.PC->Track->Estimate(bps);
    for (const ReceiverReport& r : e.Reports) c.PC->Track->Report(r);
    const uint32_t got = c.Road->targetKbps(1280, 720, 15);
    EXPECT_GE(got, e.MinKbps) << e.Name;
    EXPECT_LE(got, e.MaxKbps) << e.Name;
    EXPECT_EQ(c.Road->plannedKbps(), got) << e.Name;
  }
  // The default grows with the picture and the rate, within the bounds.
  EXPECT_LT(farlook::host::defaultVideoKbps(640, 360, 15), farlook::host::defaultVideoKbps(1280, 720, 15));
  EXPECT_EQ(farlook::host::defaultVideoKbps(1, 1, 1), farlook::host::kVideoFloorKbps);
  EXPECT_EQ(farlook::host::defaultVideoKbps(7680, 4320, 60), farlook::host::kVideoCeilingKbps);
}

// A screen of 1280x720 that changes on every tick.
void paint(World& w, uint8_t v) {
  w.Desktop.Image = solid(1280, 720, v);
  w.Desktop.Drawn = true;
}

// Ticks for `seconds` of the world's clock with the screen changing on every
// one and a receiver report from each of `lossy` (heavy loss) and `clean`
// once a second; the encodes made meanwhile.
int64_t run(World& w, int seconds, const std::vector<Controller*>& lossy, const std::vector<Controller*>& clean) {
  const int64_t before = w.State.VideoEncodes;
  const auto ticks = seconds * w.Settings.FPS;
  for (int64_t t = 0; t < ticks; ++t) {
    paint(w, static_cast<uint8_t>(t));
    w.tick();
    if ((t + 1) % w.Settings.FPS == 0) {
      for (Controller* c : lossy) c->Road->reported({0.4, 30ms}, w.Now);
      for (Controller* c : clean) c->Road->reported({0.0, 30ms}, w.Now);
    }
  }
  return w.State.VideoEncodes - before;
}

TEST(VideoLoop, ALossyLinkNarrowsThePictureAndAClearOneRaisesItAgain) {
  World w;
  w.Settings.FPS = 15;
  w.Settings.MaxWidth = 1280;
  paint(w, 1);
  Controller c = w.join("a", video({"VP8"}));
  ASSERT_TRUE(offered(c));
  accept(c, "VP8");
  run(w, 1, {}, {});
  ASSERT_FALSE(w.Log->Made.empty());
  EXPECT_EQ(w.Log->Made.back().Width, 1280) << "the rate at the start carries the whole picture";
  EXPECT_EQ(w.Log->Made.back().FPS, 15);

  // Heavy loss for 12 s: the rate falls to the floor, and the picture with it,
  // by whole width steps.
  run(w, 12, {&c}, {});
  EXPECT_EQ(c.Road->plannedKbps(), farlook::host::kVideoFloorKbps);
  std::vector<int> widths;
  for (const auto& m : w.Log->Made)
    if (widths.empty() || widths.back() != m.Width) widths.push_back(m.Width);
  for (int width : widths) EXPECT_TRUE(width == 1280 || width == 960 || width == 640) << width;
  EXPECT_EQ(w.Log->Made.back().Width, 640);
  EXPECT_EQ(w.Log->Made.back().Height, 360);
  // At 640 wide and the floor the frame rate holds: 640x360 at 15 fps needs
  // 121 kbit/s.
  const int64_t slow = run(w, 4, {&c}, {});
  EXPECT_NEAR(static_cast<double>(slow) / 4, 15, 1.0) << slow << " encodes in 4 s";

  // A clean link: the rate grows back and the picture with it, one rung at a time.
  run(w, 60, {}, {&c});
  EXPECT_GT(c.Road->plannedKbps(), 605u) << "room for 1280 wide at 15 fps and its margin";
  EXPECT_EQ(w.Log->Made.back().Width, 1280);
  const int64_t fast = run(w, 2, {}, {&c});
  EXPECT_NEAR(static_cast<double>(fast) / 2, 15, 1.0);
}

TEST(VideoLoop, AFarSlowerSessionGetsAnEncoderOfItsOwnAndRejoinsWhenItsLinkRecovers) {
  World w;
  w.Settings.FPS = 15;
  paint(w, 1);
  Controller a = w.join("a", video({"VP8"}));
  Controller b = w.join("b", video({"VP8"}));
  Controller s = w.join("s", video({"VP8"}));
  for (Controller* c : {&a, &b, &s}) {
    ASSERT_TRUE(offered(*c));
    accept(*c, "VP8");
  }
  run(w, 1, {}, {&a, &b, &s});
  EXPECT_EQ(w.Log->Made.size(), 1u) << "one encoder for the three";

  // s's link goes bad: once it is 4 times slower than a and b it has an
  // encoder of its own; a and b keep theirs at their own rate.
  run(w, 8, {&s}, {&a, &b});
  const uint32_t fastKbps = std::min(a.Road->plannedKbps(), b.Road->plannedKbps());
  ASSERT_GE(fastKbps, 4 * s.Road->plannedKbps());
  const size_t made = w.Log->Made.size();
  const size_t framesA = a.PC->Track->Frames.size(), framesS = s.PC->Track->Frames.size();
  run(w, 1, {&s}, {&a, &b});
  EXPECT_EQ(w.State.Video.size(), 2u) << "the shared encoder and one of s's own";
  EXPECT_LE(w.Log->Made.size(), made + 1);
  ASSERT_GT(a.PC->Track->Frames.size(), framesA);
  ASSERT_GT(s.PC->Track->Frames.size(), framesS);
  EXPECT_EQ(a.PC->Track->Frames.back().Data, b.PC->Track->Frames.back().Data) << "a and b share";
  EXPECT_NE(a.PC->Track->Frames.back().Data, s.PC->Track->Frames.back().Data) << "s has its own";
  {
    std::lock_guard lock(w.Log->Mu);
    ASSERT_FALSE(w.Log->Bitrates.empty());
  }
  // The shared encoder runs at a and b's rate, not s's: the last rate set on
  // any encoder at or above the fast ones' lower rate came from it.
  bool sharedFast = false;
  for (const auto& m : w.Log->Made) sharedFast = sharedFast || m.BitrateKbps >= fastKbps / 2;
  for (uint32_t k : w.Log->Bitrates) sharedFast = sharedFast || k >= fastKbps / 2;
  EXPECT_TRUE(sharedFast);

  // A second bad link: still at most one extra encoder.
  Controller t = w.join("t", video({"VP8"}));
  ASSERT_TRUE(offered(t));
  accept(t, "VP8");
  run(w, 8, {&s, &t}, {&a, &b});
  EXPECT_LE(w.State.Video.size(), 2u);

  // s and t recover: once s is no longer 3 times slower it is back on the
  // shared encoder, with a key frame.
  run(w, 40, {}, {&a, &b, &s, &t});
  EXPECT_EQ(w.State.Video.size(), 1u);
  run(w, 1, {}, {&a, &b, &s, &t});
  EXPECT_EQ(a.PC->Track->Frames.back().Data, s.PC->Track->Frames.back().Data);
  bool key = false;
  for (const auto& f : s.PC->Track->Frames) key = key || f.Keyframe;
  EXPECT_TRUE(key);
}

TEST(VideoOptions, TheCodecListIsReadInOrderAndAWrongKindIgnoresTheMessage) {
  const struct {
    const char* Payload;
    bool Read;
    std::vector<std::string> Video;
    bool ChangesOnly;
  } cases[] = {
      {R"({"type":"frame_options","options":{"video":["VP9","VP8"],"changesOnly":true}})", true, {"VP9", "VP8"}, true},
      {R"({"type":"frame_options","options":{"changesOnly":true}})", true, {}, true},
      {R"({"type":"frame_options","options":{"video":[]}})", true, {}, false},
      {R"({"type":"frame_options","options":{"video":"VP8"}})", false, {}, false},
  };
  for (const auto& c : cases) {
    const auto got = farlook::host::parseFrameOptions(c.Payload);
    ASSERT_EQ(got.has_value(), c.Read) << c.Payload;
    if (!got) continue;
    EXPECT_EQ(got->Video, c.Video) << c.Payload;
    EXPECT_EQ(got->ChangesOnly, c.ChangesOnly) << c.Payload;
  }
}

// The users' choices cap the shared encoder's picture: the narrowest width and
// the lowest rate of its sessions, and a quality below the host's a bitrate in
// proportion (a cap: a lower estimate still wins). No choice: the host's.
TEST(VideoLoop, TheUsersChoicesCapWidthRateAndBitrateOfTheirEncoder) {
  auto chosen = [](int64_t maxWidth, int64_t quality, int64_t fps) {
    FrameOptions o = video({"VP8"});
    o.MaxWidth = maxWidth;
    o.Quality = quality;
    o.FPS = fps;
    return o;
  };
  World w;  // 30 fps, quality 62, 1280 wide; a 640x360 screen
  Controller a = w.join("a", chosen(320, 0, 10));
  Controller b = w.join("b", video({"VP8"}));
  for (Controller* c : {&a, &b}) ASSERT_TRUE(offered(*c));
  accept(a, "VP8");
  accept(b, "VP8");
  int sent = 0;
  for (int t = 0; t < 30; ++t) {  // 1 s of a changing screen
    w.Desktop.draw(static_cast<uint8_t>(t));
    sent += w.tick() == TickResult::Sent ? 1 : 0;
  }
  ASSERT_EQ(w.Log->Made.size(), 1u);
  EXPECT_EQ(w.Log->Made[0].Width, 320);
  EXPECT_EQ(w.Log->Made[0].Height, 180);
  EXPECT_EQ(w.Log->Made[0].FPS, 10);
  EXPECT_GE(w.State.VideoEncodes, 10);
  EXPECT_LE(w.State.VideoEncodes, 11);
  EXPECT_EQ(sent, w.State.VideoEncodes);
  EXPECT_EQ(a.PC->Track->Frames.back().Data, b.PC->Track->Frames.back().Data) << "one encoder for both";
  // The last change came while the rate held it back: it goes out on the next turn.
  const int64_t before = w.State.VideoEncodes;
  for (int t = 0; t < 3; ++t) w.tick();
  EXPECT_EQ(w.State.VideoEncodes, before + 1);

  // The choice dropped: the host's width and rate from the next tick.
  a.Session->setOptions(video({"VP8"}));
  const int64_t encodes = w.State.VideoEncodes;
  for (int t = 0; t < 30; ++t) {
    w.Desktop.draw(static_cast<uint8_t>(100 + t));
    EXPECT_EQ(w.tick(), TickResult::Sent) << t;
  }
  EXPECT_EQ(w.State.VideoEncodes, encodes + 30);
  ASSERT_EQ(w.Log->Made.size(), 2u);
  EXPECT_EQ(w.Log->Made[1].Width, 640);
  EXPECT_EQ(w.Log->Made[1].FPS, 30);

  // Half the host's quality: half the default bitrate, and a lower estimate below that.
  World q;
  Controller c = q.join("c", chosen(0, 31, 0));
  ASSERT_TRUE(offered(c));
  accept(c, "VP8");
  EXPECT_EQ(q.tick(), TickResult::Sent);
  ASSERT_EQ(q.Log->Made.size(), 1u);
  const uint32_t full = farlook::host::defaultVideoKbps(640, 360, 30);
  EXPECT_EQ(q.Log->Made[0].BitrateKbps, full / 2);
  // A lossy link (REMB far above what a nearly still screen sends caps
  // nothing): the controller's lower rate wins.
  for (int i = 0; i < 4; ++i) {
    q.Now += 1s;
    c.Road->reported({0.5, std::nullopt}, q.Now);
  }
  q.Desktop.draw(7);
  EXPECT_EQ(q.tick(), TickResult::Sent);
  ASSERT_FALSE(q.Log->Bitrates.empty());
  EXPECT_LT(c.Road->plannedKbps(), full / 2);
  EXPECT_EQ(q.Log->Bitrates.back(), c.Road->plannedKbps());
}

TEST(VideoLoop, AQualityCapIsInProportionAndNeverBelowTheFloor) {
  const FrameSettings host{30, 62, 1280};
  const struct {
    int64_t Quality;
    int64_t Width, Height;
    uint32_t Want;
  } cases[] = {
      {62, 1280, 720, UINT32_MAX},                                          // the host's: no cap
      {31, 1280, 720, farlook::host::defaultVideoKbps(1280, 720, 30) / 2},  // half
      {1, 1280, 720, farlook::host::kVideoFloorKbps},                       // floor
      {50, 320, 180, farlook::host::kVideoFloorKbps},                       // a small picture's floor
  };
  for (const auto& c : cases) {
    FrameSettings caps = host;
    caps.Quality = c.Quality;
    EXPECT_EQ(farlook::host::videoQualityCapKbps(host, caps, c.Width, c.Height), c.Want) << c.Quality;
  }
}

}  // namespace
