// The frame loop against fake channels and a fake desktop: which channels a
// tick picks, when the screen is captured, what each channel is sent, and
// the tick schedule.
#include "host/frames/frame_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/codec/scale.h"
#include "host/input/input.h"
#include "support/desktop_fixture.h"
#include "support/jpeg_decode.h"

namespace {

using farlook::host::FrameLoopState;
using farlook::host::FrameSettings;
using farlook::host::JpegEncoder;
using farlook::host::PeerEntry;
using farlook::host::Registry;
using farlook::host::TickResult;
using farlook::host::TickSchedule;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using farlook::testsupport::Decoded;
using farlook::testsupport::decodeJpegWithoutWarnings;
using farlook::webrtc::ReadyState;
using farlook::webrtc::SharedBytes;
using namespace std::chrono_literals;

class FakeChannel final : public farlook::webrtc::DataChannel {
 public:
  explicit FakeChannel(ReadyState state = ReadyState::Open, uint64_t buffered = 0) : State(state), Buffered(buffered) {}

  std::atomic<ReadyState> State;
  std::atomic<uint64_t> Buffered;
  std::atomic<bool> SendResult{true};
  std::atomic<uint64_t> MaxMessage{1073741823};
  mutable std::atomic<int> StateAsks{0};
  mutable std::atomic<int> BufferedAsks{0};

  ReadyState readyState() const override {
    ++StateAsks;
    return State;
  }
  uint64_t bufferedAmount() const override {
    ++BufferedAsks;
    return Buffered;
  }
  uint64_t maxMessageSize() const override { return MaxMessage; }
  bool send(const SharedBytes& data) override {
    std::lock_guard lock(mu_);
    sent_.push_back(data);
    return SendResult;
  }
  void onMessage(farlook::webrtc::MessageHandler) override {}

  std::vector<SharedBytes> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SharedBytes> sent_;
};

class FakePeerConnection final : public farlook::webrtc::PeerConnection {
 public:
  std::shared_ptr<farlook::webrtc::DataChannel> createDataChannel(const std::string&,
                                                                  const farlook::webrtc::DataChannelInit&) override {
    return nullptr;
  }
  void onLocalCandidate(farlook::webrtc::CandidateHandler) override {}
  void onStateChange(farlook::webrtc::StateHandler) override {}
  std::optional<farlook::webrtc::Description> createOffer() override { return std::nullopt; }
  bool setLocalDescription(const farlook::webrtc::Description&) override { return false; }
  std::optional<farlook::webrtc::Description> localDescription() override { return std::nullopt; }
  bool setRemoteDescription(const farlook::webrtc::Description&) override { return false; }
  bool addIceCandidate(const std::string&) override { return false; }
  void close() override {}
};

// A screen of one colour per quarter, handed over in the capture's native
// order (BGRX) or as RGBA.
RGBAImage quartersImage(int64_t w, int64_t h, PixelOrder order) {
  static constexpr uint8_t kColours[4][3] = {{200, 30, 40}, {20, 180, 60}, {30, 40, 220}, {240, 240, 240}};
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Order = order;
  img.Pixels.resize(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const auto* c = kColours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      uint8_t* p = img.Pixels.data() + y * img.Stride + x * 4;
      if (order == PixelOrder::BGRX) {
        p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 0x5A;
      } else {
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
      }
    }
  }
  return img;
}

class FakeDesktop final : public farlook::platform::Desktop {
 public:
  std::optional<RGBAImage> Image = quartersImage(1920, 1080, PixelOrder::BGRX);
  std::atomic<int> FrameCaptures{0};
  std::atomic<int> ScreenCaptures{0};
  std::chrono::milliseconds CaptureDelay{0};
  // Like X DAMAGE when set: draw() marks the screen changed, a frame capture
  // clears the mark. Otherwise the platform cannot tell.
  bool TracksChanges = false;
  bool Drawn = true;
  int ChangeAsks = 0;

  void draw(RGBAImage img) {
    Image = std::move(img);
    Drawn = true;
  }
  farlook::platform::ScreenChange screenChanged() override {
    ++ChangeAsks;
    if (!TracksChanges) return farlook::platform::ScreenChange::Unknown;
    return Drawn ? farlook::platform::ScreenChange::Changed : farlook::platform::ScreenChange::Unchanged;
  }

  farlook::platform::ScreenSize screenSize() override {
    if (!Image) return {};
    return {Image->width(), Image->height()};
  }
  std::optional<RGBAImage> captureScreen() override {
    ++ScreenCaptures;
    return Image;
  }
  std::optional<RGBAImage> captureFrame() override {
    ++FrameCaptures;
    Drawn = false;
    if (CaptureDelay.count() > 0) std::this_thread::sleep_for(CaptureDelay);
    return Image;
  }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const farlook::platform::keybdInput>) override {}
};

std::shared_ptr<FakeChannel> addPeer(Registry& reg, const std::string& id, std::shared_ptr<FakeChannel> frames) {
  auto entry = std::make_shared<PeerEntry>();
  entry->PC = std::make_shared<FakePeerConnection>();
  entry->FramesDC = frames;
  entry->CtrlDC = std::make_shared<FakeChannel>();
  reg.peers[id] = entry;
  return frames;
}

// An entry with a session of its own, as the controller sessions make them.
std::shared_ptr<FakeChannel> addSession(Registry& reg, const std::string& id, std::shared_ptr<FakeChannel> frames,
                                        bool changesOnly = false) {
  auto entry = std::make_shared<PeerEntry>();
  entry->PC = std::make_shared<FakePeerConnection>();
  entry->FramesDC = frames;
  entry->CtrlDC = std::make_shared<FakeChannel>();
  entry->Session = std::make_shared<farlook::host::SessionState>(id);
  farlook::host::FrameOptions options;
  options.ChangesOnly = changesOnly;
  entry->Session->setOptions(options);
  reg.peers[id] = entry;
  return frames;
}

std::shared_ptr<FakeChannel> limitedChannel(uint64_t maxMessage) {
  auto ch = std::make_shared<FakeChannel>();
  ch->MaxMessage = maxMessage;
  return ch;
}

bool isCompleteJpeg(const std::vector<uint8_t>& b) {
  return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

// The first luminance quantization entry, from the first DQT segment.
int firstLumaQuant(const std::vector<uint8_t>& b) {
  for (size_t i = 2; i + 5 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xDB && (b[i + 4] & 15) == 0) return b[i + 5];
  }
  return -1;
}

struct TickWorld {
  Registry Reg;
  FakeDesktop Desktop;
  FrameLoopState State;
  FrameSettings Settings;
  // The ticks' own clock, moved on by one interval per tick.
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::time_point{} + 1h;

  TickResult tick() {
    Now += farlook::host::frameInterval(Settings.FPS);
    return farlook::host::tickOnce(Settings, Reg, Desktop, State, Now);
  }
};

TEST(FramePicking, NoCaptureWhenNoChannelCanTakeAFrame) {
  struct Case {
    const char* Name;
    std::vector<std::shared_ptr<FakeChannel>> Channels;  // nullptr: entry without FramesDC
  };
  const Case cases[] = {
      {"empty registry", {}},
      {"connecting", {std::make_shared<FakeChannel>(ReadyState::Connecting)}},
      {"closing and closed",
       {std::make_shared<FakeChannel>(ReadyState::Closing), std::make_shared<FakeChannel>(ReadyState::Closed)}},
      {"backed up", {std::make_shared<FakeChannel>(ReadyState::Open, farlook::host::kBackPressureLimit)}},
      {"no frames channel", {nullptr}},
  };
  for (const auto& c : cases) {
    TickWorld w;
    int n = 0;
    for (const auto& ch : c.Channels) addPeer(w.Reg, "s" + std::to_string(n++), ch);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.tick(), TickResult::NoTarget) << c.Name;
    EXPECT_EQ(w.Desktop.FrameCaptures, 0) << c.Name;
    EXPECT_EQ(w.Desktop.ScreenCaptures, 0) << c.Name;
    for (const auto& ch : c.Channels) {
      if (ch) {
        EXPECT_TRUE(ch->sent().empty()) << c.Name;
      }
    }
  }
}

TEST(FramePicking, BackPressureBoundary) {
  TickWorld w;
  const uint64_t limit = farlook::host::kBackPressureLimit;
  ASSERT_EQ(limit, 524288u);
  auto empty = addPeer(w.Reg, "empty", std::make_shared<FakeChannel>(ReadyState::Open, 0));
  auto below = addPeer(w.Reg, "below", std::make_shared<FakeChannel>(ReadyState::Open, 524287));
  auto at = addPeer(w.Reg, "at", std::make_shared<FakeChannel>(ReadyState::Open, 524288));
  auto huge = addPeer(w.Reg, "huge",
                      std::make_shared<FakeChannel>(ReadyState::Open, std::numeric_limits<uint64_t>::max()));
  ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(empty->sent().size(), 1u);
  EXPECT_EQ(below->sent().size(), 1u);
  EXPECT_TRUE(at->sent().empty());
  EXPECT_TRUE(huge->sent().empty());
  EXPECT_EQ(w.Desktop.FrameCaptures, 1);

  // Drained: asked again on the next tick and served.
  at->Buffered = 1000;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(at->sent().size(), 1u);
  EXPECT_EQ(empty->sent().size(), 2u);
}

TEST(FramePicking, NonOpenChannelsArePassedOverWithoutAskingTheirBuffer) {
  TickWorld w;
  auto open = addPeer(w.Reg, "open", std::make_shared<FakeChannel>(ReadyState::Open));
  std::vector<std::shared_ptr<FakeChannel>> others;
  for (auto s : {ReadyState::Connecting, ReadyState::Closing, ReadyState::Closed}) {
    others.push_back(addPeer(w.Reg, "s" + std::to_string(others.size()), std::make_shared<FakeChannel>(s, 0)));
  }
  addPeer(w.Reg, "", nullptr);  // the empty id is a key like any other; no frames channel
  ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(open->sent().size(), 1u);
  EXPECT_EQ(open->StateAsks, 1);
  EXPECT_EQ(open->BufferedAsks, 1);
  for (const auto& ch : others) {
    EXPECT_TRUE(ch->sent().empty());
    EXPECT_EQ(ch->StateAsks, 1);
    EXPECT_EQ(ch->BufferedAsks, 0);
  }
}

TEST(FramePicking, TheWalkTakesTheLockForReading) {
  TickWorld w;
  auto ch = addPeer(w.Reg, "a", std::make_shared<FakeChannel>());
  {
    // Another reader does not hold the walk up.
    std::shared_lock reader(w.Reg.peersMu);
    auto walk = std::async(std::launch::async, [&] { return farlook::host::pickTargets(w.Reg); });
    ASSERT_EQ(walk.wait_for(10s), std::future_status::ready);
    const auto targets = walk.get();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].Channel.get(), ch.get());
  }
  // A writer does: no capture until it lets go.
  std::unique_lock writer(w.Reg.peersMu);
  auto tick = std::async(std::launch::async, [&] { return w.tick(); });
  EXPECT_EQ(tick.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(w.Desktop.FrameCaptures, 0);
  writer.unlock();
  EXPECT_EQ(tick.get(), TickResult::Sent);
  EXPECT_EQ(ch->sent().size(), 1u);
}

TEST(FrameSending, AllTargetsOfATickShareOneCopyOfTheFrame) {
  TickWorld w;
  auto a = addPeer(w.Reg, "a", std::make_shared<FakeChannel>());
  auto b = addPeer(w.Reg, "b", std::make_shared<FakeChannel>());
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(a->sent().size(), 1u);
  ASSERT_EQ(b->sent().size(), 1u);
  const SharedBytes frame = a->sent()[0];
  EXPECT_EQ(frame.get(), b->sent()[0].get());
  EXPECT_EQ(*frame, *b->sent()[0]);
  ASSERT_TRUE(isCompleteJpeg(*frame));
  EXPECT_EQ(w.Desktop.FrameCaptures, 1);
  EXPECT_EQ(w.Desktop.ScreenCaptures, 0) << "the loop takes the native-order capture";

  // The frame is its own copy: the next encode does not touch it.
  const std::vector<uint8_t> before = *frame;
  EXPECT_NE(frame->data(), w.State.Encoder.bytes().data());
  w.Desktop.Image = quartersImage(640, 480, PixelOrder::RGBA);
  ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(*frame, before);
  EXPECT_NE(a->sent()[1].get(), frame.get());
}

TEST(FrameSending, ANativeCaptureIsNarrowedAndKeepsItsColours) {
  struct Case {
    int64_t W, H;
    PixelOrder Order;
    int WantW, WantH;
  };
  const Case cases[] = {{1920, 1080, PixelOrder::BGRX, 1280, 720},
                        {1920, 1080, PixelOrder::RGBA, 1280, 720},
                        {1024, 768, PixelOrder::BGRX, 1024, 768}};
  for (const auto& c : cases) {
    TickWorld w;
    w.Desktop.Image = quartersImage(c.W, c.H, c.Order);
    auto ch = addPeer(w.Reg, "a", std::make_shared<FakeChannel>());
    ASSERT_EQ(w.tick(), TickResult::Sent);
    ASSERT_EQ(ch->sent().size(), 1u);
    const Decoded d = decodeJpegWithoutWarnings(*ch->sent()[0]);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, c.WantW);
    EXPECT_EQ(d.Height, c.WantH);
    // The middle of each quarter keeps its colour, so red and blue were not
    // swapped on the way.
    const RGBAImage want = quartersImage(c.WantW, c.WantH, PixelOrder::RGBA);
    for (int q = 0; q < 4; ++q) {
      const int x = (q % 2 == 0 ? 1 : 3) * c.WantW / 4;
      const int y = (q < 2 ? 1 : 3) * c.WantH / 4;
      for (int k = 0; k < 3; ++k) {
        const int got = d.RGB[static_cast<size_t>((y * d.Width + x) * 3 + k)];
        const int exp = want.Pixels[static_cast<size_t>(y * want.Stride + x * 4 + k)];
        EXPECT_NEAR(got, exp, 8) << c.W << "x" << c.H << " quarter " << q << " channel " << k;
      }
    }
  }
}

TEST(FrameSending, QualityAndMaxWidthAreReadForEveryFrame) {
  TickWorld w;
  auto ch = addPeer(w.Reg, "a", std::make_shared<FakeChannel>());
  w.Settings.Quality = 10;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  w.Settings.Quality = 62;
  w.Settings.MaxWidth = 960;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  w.Settings.Quality = 150;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  const auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(firstLumaQuant(*sent[0]), 80);  // 16 * 500 / 100
  EXPECT_EQ(firstLumaQuant(*sent[1]), 12);  // (16 * 76 + 50) / 100
  EXPECT_EQ(firstLumaQuant(*sent[2]), 1);   // quality 100
  EXPECT_EQ(decodeJpegWithoutWarnings(*sent[0]).Width, 1280);
  EXPECT_EQ(decodeJpegWithoutWarnings(*sent[1]).Width, 960);
}

TEST(FrameSending, AFailedSendDoesNotStopTheOthers) {
  TickWorld w;
  std::vector<std::shared_ptr<FakeChannel>> chans;
  for (int i = 0; i < 3; ++i) chans.push_back(addPeer(w.Reg, "s" + std::to_string(i), std::make_shared<FakeChannel>()));
  // Two of three refuse; whatever the walk order, a refusal comes before
  // some other send.
  chans[0]->SendResult = false;
  chans[2]->SendResult = false;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  for (const auto& ch : chans) EXPECT_EQ(ch->sent().size(), 1u);
  EXPECT_EQ(w.Reg.peers.size(), 3u) << "a failed send leaves the registry alone";
  // And the next tick asks everyone afresh.
  ASSERT_EQ(w.tick(), TickResult::Sent);
  for (const auto& ch : chans) EXPECT_EQ(ch->sent().size(), 2u);
}

TEST(FrameSending, CaptureOrEncodingFailureSkipsTheTick) {
  struct Case {
    const char* Name;
    std::optional<RGBAImage> Image;
    int64_t MaxWidth;
    TickResult Want;
  };
  auto flat = [](int64_t w, int64_t h) {
    RGBAImage img;
    img.Bounds = {{0, 0}, {w, h}};
    img.Stride = w * 4;
    img.Order = PixelOrder::BGRX;
    img.Pixels.assign(static_cast<size_t>(w * h * 4), 90);
    return img;
  };
  const Case cases[] = {
      {"no image", std::nullopt, 1280, TickResult::NoImage},
      {"too wide to encode", flat(70000, 2), 100000, TickResult::EncodeFailed},
      {"narrowed to nothing", flat(64, 64), 0, TickResult::EncodeFailed},
      {"flat enough to lose every row", flat(100000, 1), 1280, TickResult::EncodeFailed},
  };
  for (const auto& c : cases) {
    TickWorld w;
    w.Desktop.Image = c.Image;
    w.Settings.MaxWidth = c.MaxWidth;
    auto ch = addPeer(w.Reg, "a", std::make_shared<FakeChannel>());
    EXPECT_EQ(w.tick(), c.Want) << c.Name;
    EXPECT_EQ(w.Desktop.FrameCaptures, 1) << c.Name;
    EXPECT_TRUE(ch->sent().empty()) << c.Name;
    // The next good frame goes out as usual.
    w.Desktop.Image = quartersImage(320, 200, PixelOrder::BGRX);
    w.Settings.MaxWidth = 1280;
    EXPECT_EQ(w.tick(), TickResult::Sent) << c.Name;
    EXPECT_EQ(ch->sent().size(), 1u) << c.Name;
  }
}

// ---- frames that fit the controller's maximum message size ----

TEST(FrameFitting, EveryChannelGetsADecodableFrameWithinItsLimit) {
  TickWorld w;
  w.Desktop.Image = farlook::testsupport::fixtureDesktop();
  ASSERT_FALSE(w.Desktop.Image->Pixels.empty()) << "fixture missing";
  w.Settings.MaxWidth = 1920;
  w.Settings.Quality = 90;
  // The unreduced frame, made apart from the loop: larger than every limit
  // below but the last, so each of them is really exercised.
  JpegEncoder direct;
  ASSERT_TRUE(direct.encode(*w.Desktop.Image, 90));
  const std::vector<uint8_t> full(direct.bytes().begin(), direct.bytes().end());
  ASSERT_GT(full.size(), 262144u);

  enum class Want { Full, Reduced, Nothing };
  struct Case {
    const char* ID;
    uint64_t Limit;
    Want Expect;
  };
  const Case cases[] = {
      {"no-limit-stated", 65535, Want::Reduced},  // an answer without max-message-size
      {"aiortc", 65536, Want::Reduced},
      {"chromium", 262144, Want::Reduced},
      {"largest", 1073741823, Want::Full},
      {"absurd", 300, Want::Nothing},  // no frame of this screen is that small
  };
  std::vector<std::shared_ptr<FakeChannel>> chans;
  for (const auto& c : cases) chans.push_back(addSession(w.Reg, c.ID, limitedChannel(c.Limit)));

  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.tick(), TickResult::Sent);
  const std::string log = testing::internal::GetCapturedStderr();

  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const auto sent = chans[k]->sent();
    if (c.Expect == Want::Nothing) {
      EXPECT_TRUE(sent.empty()) << c.ID;
      continue;
    }
    ASSERT_EQ(sent.size(), 3u) << c.ID;
    for (const auto& f : sent) {
      EXPECT_LE(f->size(), c.Limit) << c.ID;
      const Decoded d = decodeJpegWithoutWarnings(*f);
      ASSERT_TRUE(d.Ok) << c.ID;
      EXPECT_GT(d.Width, 0);
      EXPECT_LE(d.Width, 1920);
      if (c.Expect == Want::Full) {
        EXPECT_EQ(*f, full) << c.ID;
      } else {
        EXPECT_NE(f->size(), full.size()) << c.ID;
        // The same bytes for every channel that cannot take the full frame.
        EXPECT_EQ(f.get(), chans[0]->sent()[&f - &sent[0]].get()) << c.ID;
      }
    }
    // One log line per session, naming the limit that forced the reduction.
    const std::string needle = "controller " + std::string(c.ID) + " exceed";
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    EXPECT_EQ(count, c.Expect == Want::Full ? 0u : 1u) << c.ID << "\n" << log;
    if (c.Expect != Want::Full) {
      EXPECT_NE(log.find(needle + " its maximum message size of " + std::to_string(c.Limit) + " bytes"),
                std::string::npos)
          << log;
    }
  }
}

TEST(FrameFitting, ASmallFrameIsSentAsIsAndOnlyTheOverLimitChannelsCostAnEncoding) {
  TickWorld w;
  w.Desktop.Image = quartersImage(1280, 720, PixelOrder::BGRX);  // a few KB as JPEG
  auto a = addSession(w.Reg, "a", limitedChannel(65535));
  auto b = addSession(w.Reg, "b", limitedChannel(1073741823));
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(a->sent().size(), 1u);
  EXPECT_EQ(a->sent()[0].get(), b->sent()[0].get());
  EXPECT_EQ(w.State.Encodes, 1);
}

// ---- changes only ----

struct StillScreenCase {
  const char* Name;
  bool TracksChanges;  // X DAMAGE, or a platform that cannot tell
  int WantCaptures;    // over the 90 ticks
};

class ChangesOnly : public ::testing::TestWithParam<StillScreenCase> {};

TEST_P(ChangesOnly, AStillScreenIsSentAtOpenAndThenOncePerSecond) {
  const auto& c = GetParam();
  TickWorld w;
  w.Desktop.TracksChanges = c.TracksChanges;
  w.Desktop.Image = farlook::testsupport::fixtureDesktop();
  ASSERT_FALSE(w.Desktop.Image->Pixels.empty()) << "fixture missing";
  w.Settings.FPS = 30;
  auto big = addSession(w.Reg, "big", std::make_shared<FakeChannel>(), true);
  auto small = addSession(w.Reg, "small", limitedChannel(65536), true);  // needs the smaller frame

  std::vector<int> sentAt;
  for (int t = 1; t <= 90; ++t) {
    const size_t before = big->sent().size();
    const TickResult r = w.tick();
    if (big->sent().size() > before) sentAt.push_back(t);
    EXPECT_EQ(r, big->sent().size() > before ? TickResult::Sent : TickResult::NothingToSend) << t;
  }
  // At open, then every 30 ticks (one second at 30 fps), never later.
  EXPECT_EQ(sentAt, (std::vector<int>{1, 31, 61})) << c.Name;
  ASSERT_EQ(small->sent().size(), 3u);
  for (const auto& f : small->sent()) EXPECT_LE(f->size(), 65536u);
  // The refreshes are the frames already made of this picture.
  EXPECT_EQ(big->sent()[2].get(), big->sent()[0].get());
  EXPECT_EQ(small->sent()[2].get(), small->sent()[0].get());
  EXPECT_EQ(w.Desktop.FrameCaptures, c.WantCaptures) << c.Name;
  EXPECT_LE(w.State.Encodes, 1 + 6) << "one full frame and at most the ladder once";
  const int64_t encodes = w.State.Encodes;

  // Something is drawn: the next tick sends it, to both, and only then.
  auto changed = quartersImage(1920, 1080, PixelOrder::BGRX);
  w.Desktop.draw(changed);
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(big->sent().size(), 4u);
  ASSERT_EQ(small->sent().size(), 4u);
  EXPECT_NE(*big->sent()[3], *big->sent()[0]);
  EXPECT_EQ(decodeJpegWithoutWarnings(*big->sent()[3]).Width, 1280);
  EXPECT_GT(w.State.Encodes, encodes);
  for (int t = 0; t < 5; ++t) EXPECT_EQ(w.tick(), TickResult::NothingToSend);
  EXPECT_EQ(big->sent().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, ChangesOnly,
                         ::testing::Values(StillScreenCase{"damage", true, 1},
                                           // every tick is captured and compared
                                           StillScreenCase{"compare", false, 90}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(ChangesOnlyBeside, APlainControllerKeepsTheFullRateOfFreshFrames) {
  TickWorld w;
  w.Desktop.TracksChanges = true;
  w.Settings.FPS = 30;
  auto plain = addSession(w.Reg, "plain", std::make_shared<FakeChannel>());
  auto bare = addPeer(w.Reg, "bare", std::make_shared<FakeChannel>());  // an entry without a session
  auto still = addSession(w.Reg, "still", std::make_shared<FakeChannel>(), true);
  for (int t = 0; t < 60; ++t) ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(plain->sent().size(), 60u);
  EXPECT_EQ(bare->sent().size(), 60u);
  EXPECT_EQ(still->sent().size(), 2u);
  // One capture and one encoding per tick for the plain stream, as before.
  EXPECT_EQ(w.Desktop.FrameCaptures, 60);
  EXPECT_EQ(w.State.Encodes, 60);
  const auto p = plain->sent();
  for (size_t i = 1; i < p.size(); ++i) EXPECT_NE(p[i].get(), p[i - 1].get());
}

TEST(ChangesOnlyBeside, NoTickCapturesWhenNobodyNeedsAFrame) {
  TickWorld w;
  w.Desktop.TracksChanges = true;
  auto still = addSession(w.Reg, "still", std::make_shared<FakeChannel>(), true);
  ASSERT_EQ(w.tick(), TickResult::Sent);
  const int captures = w.Desktop.FrameCaptures;
  for (int t = 0; t < 10; ++t) EXPECT_EQ(w.tick(), TickResult::NothingToSend);
  EXPECT_EQ(w.Desktop.FrameCaptures, captures);
  EXPECT_EQ(w.Desktop.ScreenCaptures, 0);
  EXPECT_EQ(w.State.Encodes, 1);
}

TEST(ChangesOnlyBeside, ABackedUpChannelGetsThePictureItMissedOnceItDrains) {
  TickWorld w;
  w.Desktop.TracksChanges = true;
  auto ch = addSession(w.Reg, "a", std::make_shared<FakeChannel>(), true);
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ch->Buffered = farlook::host::kBackPressureLimit;
  w.Desktop.draw(quartersImage(640, 480, PixelOrder::BGRX));
  EXPECT_EQ(w.tick(), TickResult::NoTarget);
  ch->Buffered = 0;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ASSERT_EQ(ch->sent().size(), 2u);
  EXPECT_EQ(decodeJpegWithoutWarnings(*ch->sent()[1]).Width, 640);
}

TEST(ChangesOnlyBeside, ARefusedSendIsTriedAgainOnTheNextTick) {
  TickWorld w;
  w.Desktop.TracksChanges = true;
  auto ch = addSession(w.Reg, "a", std::make_shared<FakeChannel>(), true);
  ch->SendResult = false;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  ch->SendResult = true;
  ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(ch->sent().size(), 2u);
  EXPECT_EQ(w.tick(), TickResult::NothingToSend);
}

TEST(ChangesOnlyBeside, TheControlChannelTurnsItOnAndOff) {
  TickWorld w;
  w.Desktop.TracksChanges = true;
  auto ch = addSession(w.Reg, "a", std::make_shared<FakeChannel>());
  auto session = w.Reg.peers.at("a")->Session;
  auto control = [&](const std::string& text) {
    farlook::host::onControlMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false,
                                    w.Desktop, session.get());
  };
  ASSERT_EQ(w.tick(), TickResult::Sent);
  control(R"({"type":"frame_options","options":{"changesOnly":true}})");
  for (int t = 0; t < 5; ++t) EXPECT_EQ(w.tick(), TickResult::NothingToSend);
  control(R"({"type":"frame_options","options":{}})");  // replaces the earlier one
  for (int t = 0; t < 5; ++t) EXPECT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(ch->sent().size(), 6u);
}

TEST(ImageDigest, TellsOnePixelApartAndIgnoresThePadding) {
  RGBAImage a = quartersImage(101, 37, PixelOrder::BGRX);
  RGBAImage padded = a;
  padded.Stride = a.Stride + 12;
  padded.Pixels.assign(static_cast<size_t>(padded.Stride * 37), 0xEE);
  for (int64_t y = 0; y < 37; ++y)
    std::copy_n(a.Pixels.data() + y * a.Stride, a.Stride, padded.Pixels.data() + y * padded.Stride);
  EXPECT_EQ(farlook::host::imageDigest(a), farlook::host::imageDigest(padded));
  for (size_t at : {size_t{0}, size_t{4 * 50 + 1}, a.Pixels.size() - 1}) {
    RGBAImage b = a;
    b.Pixels[at] ^= 1;
    EXPECT_NE(farlook::host::imageDigest(a), farlook::host::imageDigest(b)) << at;
  }
  RGBAImage narrower = a;
  narrower.Bounds.Max.X -= 1;
  EXPECT_NE(farlook::host::imageDigest(a), farlook::host::imageDigest(narrower));
}

TEST(FrameInterval, FromTheFrameRate) {
  struct Case {
    int64_t FPS;
    int64_t WantNs;
  };
  const Case cases[] = {
      {15, 66'666'666},
      {60, 16'666'666},
      {7, 142'857'142},
      {1, 1'000'000'000},
      {0, 1'000'000'000},
      {-5, 1'000'000'000},
      {std::numeric_limits<int64_t>::min(), 1'000'000'000},
      {999, 1'001'001},
      // The tick is never shorter than 1 ms, however high the rate.
      {1000, 1'000'000},
      {1001, 1'000'000},
      {1'000'000'000, 1'000'000},
      {1'000'000'001, 1'000'000},
      {std::numeric_limits<int64_t>::max(), 1'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(farlook::host::frameInterval(c.FPS).count(), c.WantNs) << c.FPS;
  }
}

// Runs the schedule on a simulated clock: each pass takes work[i], and the
// loop waits until the time next() returns. Yields the tick times.
std::vector<int64_t> simulateTicks(int64_t interval, const std::vector<int64_t>& work) {
  const TickSchedule::Clock::time_point start{};
  TickSchedule schedule(start, std::chrono::nanoseconds(interval));
  std::vector<int64_t> ticks;
  auto now = start;
  for (int64_t w : work) {
    const auto due = schedule.next(now);
    if (due > now) now = due;
    ticks.push_back((now - start).count());
    now += std::chrono::nanoseconds(w);
  }
  return ticks;
}

TEST(TickSchedule, KeepsWholeMultiplesOfTheInterval) {
  EXPECT_EQ(simulateTicks(10, {1, 1, 1, 9, 0}), (std::vector<int64_t>{10, 20, 30, 40, 50}));
}

TEST(TickSchedule, ASlowPassMergesTheMissedTicksIntoOne) {
  // The pass at 10 takes 35: the ticks due at 20, 30 and 40 merge into one at
  // 45, and the schedule then goes on at 50, 60 — no burst of late ticks.
  EXPECT_EQ(simulateTicks(10, {35, 1, 1, 1}), (std::vector<int64_t>{10, 45, 50, 60}));
  // A pass ten intervals long still yields one tick, not ten.
  EXPECT_EQ(simulateTicks(10, {100, 2, 2, 2}), (std::vector<int64_t>{10, 110, 120, 130}));
  // A pass just over one interval: the one missed tick comes at once.
  EXPECT_EQ(simulateTicks(10, {11, 0, 0}), (std::vector<int64_t>{10, 21, 30}));
  // Passes that are always slow run back to back; the rate falls, never
  // more than one tick per pass.
  EXPECT_EQ(simulateTicks(10, {25, 25, 25, 25}), (std::vector<int64_t>{10, 35, 60, 85}));
}

TEST(TickSchedule, ALateWakeUpStaysOnTheGrid) {
  const TickSchedule::Clock::time_point start{};
  TickSchedule schedule(start, 10ns);
  EXPECT_EQ(schedule.next(start), start + 10ns);
  // Woken 4 ns late for the tick at 10: the next one is still 20.
  EXPECT_EQ(schedule.next(start + 14ns), start + 20ns);
  EXPECT_EQ(schedule.next(start + 20ns), start + 30ns);
}

// The real loop on its own thread. It never returns, so everything it
// touches is kept alive until the process ends.
struct LiveWorld {
  Registry Reg;
  FakeDesktop Desktop;
  FrameSettings Settings;
};

TEST(FrameLoop, StreamsAtTheRateWithoutBursts) {
  static LiveWorld* world = new LiveWorld;
  world->Settings.FPS = 50;  // 20 ms
  world->Desktop.Image = quartersImage(800, 600, PixelOrder::BGRX);
  auto ch = std::make_shared<FakeChannel>();
  {
    std::unique_lock lock(world->Reg.peersMu);
    addPeer(world->Reg, "a", ch);
  }
  const auto started = std::chrono::steady_clock::now();
  std::thread([] { farlook::host::frameLoop(world->Settings, world->Reg, world->Desktop); }).detach();

  // Wait for a few frames, at most a few seconds on a loaded machine.
  while (ch->sent().size() < 5 && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
  const auto frames = ch->sent();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_GE(frames.size(), 5u);
  // Tick k comes no earlier than k intervals after the start, however the
  // thread was delayed, so there are never more frames than intervals.
  EXPECT_LE(static_cast<int64_t>(frames.size()), elapsed / 20ms);
  for (const auto& f : frames) EXPECT_TRUE(isCompleteJpeg(*f));
  EXPECT_EQ(world->Desktop.ScreenCaptures, 0);

  // The channel closes: no more captures. Counting walks rather than
  // sleeping: by the second walk after the change, any pass that picked the
  // channel earlier has finished.
  ch->State = ReadyState::Closed;
  const int asks = ch->StateAsks;
  auto waitForWalks = [&](int n) {
    while (ch->StateAsks < asks + n && std::chrono::steady_clock::now() - started < 20s)
      std::this_thread::sleep_for(5ms);
    return ch->StateAsks >= asks + n;
  };
  ASSERT_TRUE(waitForWalks(2));
  const int captures = world->Desktop.FrameCaptures;
  ASSERT_TRUE(waitForWalks(6));
  EXPECT_EQ(world->Desktop.FrameCaptures, captures);
}

}  // namespace

// A frames channel behind a link that carries `bytesPerTick`: what was sent
// on a tick joins its backlog, and the link takes its share of it every tick.
struct SlowLink {
  std::shared_ptr<FakeChannel> Channel = std::make_shared<FakeChannel>();
  uint64_t BytesPerTick = 0;
  size_t Counted = 0;  // frames already added to the backlog

  void afterTick() {
    const auto sent = Channel->sent();
    uint64_t backlog = Channel->Buffered;
    for (; Counted < sent.size(); ++Counted) backlog += sent[Counted]->size();
    Channel->Buffered = backlog > BytesPerTick ? backlog - BytesPerTick : 0;
  }
};

// A controller that asked for adaptive frames, behind a link too slow for the
// full frames: smaller frames (quality, then width, then rate) so that the
// link keeps up at 10 frames a second, no deeper, with a short queue, and the
// full picture again once the link is fast. A controller that did not ask,
// behind the same link, is sent full frames whenever its backlog lets it.
TEST(AdaptiveFrames, ASlowLinkLowersQualityWidthAndRateAsFarAsItNeedsAndAFastOneRaisesThem) {
  TickWorld w;  // 15 fps, quality 62, 1280 wide
  w.Desktop.Image = farlook::testsupport::fixtureDesktop();
  ASSERT_FALSE(w.Desktop.Image->Pixels.empty()) << "fixture missing";
  SlowLink plain, adapt;
  addSession(w.Reg, "plain", plain.Channel);
  addSession(w.Reg, "adapt", adapt.Channel);
  farlook::host::FrameOptions options;
  options.Adaptive = true;
  w.Reg.peers["adapt"]->Session->setOptions(options);
  auto ticks = [&](int n) {
    for (int t = 0; t < n; ++t) {
      (void)w.tick();
      plain.afterTick();
      adapt.afterTick();
    }
  };

  // The full frame, and the frame at 640 wide and quality 30, of this screen.
  ticks(1);
  const size_t full = plain.Channel->sent().back()->size();
  JpegEncoder small;
  const auto narrowed = farlook::host::scaleDown(std::make_shared<const RGBAImage>(
                                                     farlook::testsupport::fixtureDesktop()),
                                                 640);
  ASSERT_TRUE(narrowed && small.encode(*narrowed, 30));
  // A link for 12 of the small frames a second, and not 3 full ones.
  const uint64_t link = small.bytes().size() * 12 / 15;
  ASSERT_LT(link * 15, 3 * full);
  plain.BytesPerTick = adapt.BytesPerTick = link;

  ticks(15 * 15);  // 15 s
  const size_t plainBefore = plain.Channel->sent().size(), adaptBefore = adapt.Channel->sent().size();
  uint64_t deepest = 0;
  for (int t = 0; t < 15 * 5; ++t) {  // 5 s more
    ticks(1);
    deepest = std::max<uint64_t>(deepest, adapt.Channel->Buffered);
  }
  const auto frames = adapt.Channel->sent();
  const size_t adaptFrames = frames.size() - adaptBefore;
  EXPECT_GE(adaptFrames, 50u) << "10 frames a second";
  EXPECT_LE(adaptFrames, 60u);
  EXPECT_LE(decodeJpegWithoutWarnings(*frames.back()).Width, 960);
  EXPECT_LE(deepest, farlook::host::kBacklogHigh + 2 * small.bytes().size()) << "a short queue";
  const size_t plainFrames = plain.Channel->sent().size() - plainBefore;
  EXPECT_LT(plainFrames, 15u) << "full frames, as the link takes them";
  EXPECT_EQ(decodeJpegWithoutWarnings(*plain.Channel->sent().back()).Width, 1280);

  // A fast link: a level up every 2 s, the full frame itself at the top.
  plain.BytesPerTick = adapt.BytesPerTick = 10 * full;
  ticks(15 * 20);
  EXPECT_EQ(adapt.Channel->sent().back().get(), plain.Channel->sent().back().get());
  EXPECT_EQ(decodeJpegWithoutWarnings(*adapt.Channel->sent().back()).Width, 1280);
}

namespace {

using farlook::host::FrameOptions;
using farlook::host::FrameSettings;

FrameOptions chose(int64_t maxWidth, int64_t quality, int64_t fps, bool adaptive = false) {
  FrameOptions o;
  o.MaxWidth = maxWidth;
  o.Quality = quality;
  o.FPS = fps;
  o.Adaptive = adaptive;
  return o;
}

}  // namespace

// What a controller's user chose, within the host's own settings: never above
// them, 0 for "the host's", the host's odd values read as the frame loop
// reads them (rate from 1, quality within 1-100, a negative width unbounded).
TEST(SessionSettings, TheUsersChoiceWithinTheHostsOwn) {
  struct Case {
    const char* Name;
    FrameSettings Host;  // FPS, Quality, MaxWidth
    FrameOptions Asked;
    FrameSettings Want;
  };
  const Case cases[] = {
      {"no choice", {15, 62, 1280}, {}, {15, 62, 1280}},
      {"all below", {15, 62, 1280}, chose(640, 40, 5), {5, 40, 640}},
      {"all above", {15, 62, 1280}, chose(3840, 95, 60), {15, 62, 1280}},
      {"width only", {15, 62, 1280}, chose(960, 0, 0), {15, 62, 960}},
      {"rate only", {30, 62, 1920}, chose(0, 0, 10), {10, 62, 1920}},
      {"quality only", {15, 80, 1280}, chose(0, 30, 0), {15, 30, 1280}},
      {"host at 0 fps", {0, 62, 1280}, chose(0, 0, 5), {1, 62, 1280}},
      {"host quality above 100", {15, 150, 1280}, chose(0, 90, 0), {15, 90, 1280}},
      {"host quality below 1", {15, -5, 1280}, chose(0, 50, 0), {15, 1, 1280}},
      {"host width unbounded", {15, 62, -1}, chose(800, 0, 0), {15, 62, 800}},
      {"host width unbounded, no choice", {15, 62, -1}, {}, {15, 62, -1}},
  };
  for (const Case& c : cases) {
    const FrameSettings got = farlook::host::sessionSettings(c.Host, c.Asked);
    EXPECT_EQ(got.FPS, c.Want.FPS) << c.Name;
    EXPECT_EQ(got.Quality, c.Want.Quality) << c.Name;
    EXPECT_EQ(got.MaxWidth, c.Want.MaxWidth) << c.Name;
  }
}

// A controller whose user chose a smaller picture gets it, at its rate, beside
// one that did not choose, which still gets the host's full frames; a choice
// above the host's is the host's (the very same frame); an adaptive one
// starts from its choice.
TEST(ChosenFrames, WidthQualityAndRateFollowTheChoiceWithinTheHosts) {
  TickWorld w;  // 15 fps, quality 62, 1280 wide
  auto plain = addSession(w.Reg, "plain", std::make_shared<FakeChannel>());
  auto small = addSession(w.Reg, "small", std::make_shared<FakeChannel>());
  auto above = addSession(w.Reg, "above", std::make_shared<FakeChannel>());
  auto adapt = addSession(w.Reg, "adapt", std::make_shared<FakeChannel>());
  auto ten = addSession(w.Reg, "ten", std::make_shared<FakeChannel>());
  w.Reg.peers["small"]->Session->setOptions(chose(640, 30, 5));
  w.Reg.peers["ten"]->Session->setOptions(chose(0, 0, 10));
  w.Reg.peers["above"]->Session->setOptions(chose(4000, 100, 60));
  w.Reg.peers["adapt"]->Session->setOptions(chose(960, 0, 0, true));
  for (int t = 0; t < 45; ++t) ASSERT_EQ(w.tick(), TickResult::Sent);  // 3 s

  EXPECT_EQ(plain->sent().size(), 45u);
  EXPECT_GE(small->sent().size(), 14u);
  EXPECT_LE(small->sent().size(), 16u);
  const Decoded smallFrame = decodeJpegWithoutWarnings(*small->sent().back());
  ASSERT_TRUE(smallFrame.Ok);
  EXPECT_EQ(smallFrame.Width, 640);
  EXPECT_EQ(firstLumaQuant(*small->sent().back()), 27);  // (16 * (5000 / 30) + 50) / 100: quality 30
  EXPECT_EQ(above->sent().size(), 45u);
  EXPECT_EQ(above->sent().back().get(), plain->sent().back().get());
  // 10 a second on the loop's 15 is two ticks in three, not every other one.
  EXPECT_GE(ten->sent().size(), 29u);
  EXPECT_LE(ten->sent().size(), 31u);
  EXPECT_EQ(decodeJpegWithoutWarnings(*adapt->sent().back()).Width, 960);

  // A new choice takes effect on the next frames; none is the host's again.
  w.Reg.peers["small"]->Session->setOptions(FrameOptions{});
  w.Reg.peers["adapt"]->Session->setOptions(chose(0, 0, 0, true));
  for (int t = 0; t < 3; ++t) ASSERT_EQ(w.tick(), TickResult::Sent);
  EXPECT_EQ(small->sent().back().get(), plain->sent().back().get());
  EXPECT_EQ(decodeJpegWithoutWarnings(*adapt->sent().back()).Width, 1280);
}

// A still screen costs a controller of its own level (adaptive, or a fixed
// choice below the host's) what it costs a plain changes-only one: its
// refresh once a second is the frame already made at its level, with no
// capture and no encoding, once that level has been made of the picture.
TEST(LevelledFrames, AStillScreenIsRefreshedWithoutCaptureOrEncoding) {
  struct Case {
    const char* Name;
    FrameOptions Options;  // changes-only in every case
    int64_t WantWidth;     // of the refreshes
  };
  auto changesOnly = [](FrameOptions o, bool cursor) {
    o.ChangesOnly = true;
    o.Cursor = cursor;
    return o;
  };
  const Case cases[] = {
      {"plain", changesOnly({}, false), 1280},
      {"adaptive (the page's Auto)", changesOnly(chose(0, 0, 0, true), true), 1280},
      {"adaptive, 640 wide chosen", changesOnly(chose(640, 0, 0, true), false), 640},
      {"fixed choice", changesOnly(chose(640, 30, 5), false), 640},
  };
  for (const Case& c : cases) {
    TickWorld w;  // 15 fps, quality 62, 1280 wide
    w.Desktop.TracksChanges = true;
    auto ch = addSession(w.Reg, "a", std::make_shared<FakeChannel>(), true);
    w.Reg.peers["a"]->Session->setOptions(c.Options);
    // 10 s still.
    for (int t = 0; t < 150; ++t) (void)w.tick();
    const int captures = w.Desktop.FrameCaptures;
    const int64_t encodes = w.State.Encodes;
    const size_t sent = ch->sent().size();

    for (int t = 0; t < 45; ++t) (void)w.tick();  // 3 s more
    const auto frames = ch->sent();
    ASSERT_EQ(frames.size(), sent + 3) << c.Name << ": a refresh a second";
    EXPECT_EQ(frames.back().get(), frames[sent - 1].get()) << c.Name;
    EXPECT_EQ(decodeJpegWithoutWarnings(*frames.back()).Width, c.WantWidth) << c.Name;
    EXPECT_EQ(w.Desktop.FrameCaptures, captures) << c.Name;
    EXPECT_EQ(w.State.Encodes, encodes) << c.Name;

    // A change is captured and sent at the session's level at once.
    w.Desktop.draw(farlook::testsupport::fixtureDesktop());
    const size_t after = ch->sent().size();
    for (int t = 0; t < 3 && ch->sent().size() == after; ++t) (void)w.tick();
    ASSERT_EQ(ch->sent().size(), after + 1) << c.Name;
    EXPECT_NE(*ch->sent().back(), *frames.back()) << c.Name;
    EXPECT_EQ(decodeJpegWithoutWarnings(*ch->sent().back()).Width, c.WantWidth) << c.Name;
  }
}
