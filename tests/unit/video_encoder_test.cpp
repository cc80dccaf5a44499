// The VP8 and VP9 encoders: what they make is decoded with libvpx's decoder
// and compared with the pictures handed in, on the desktop fixture and a
// scrolled copy of it.
#include "host/codec/video_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "host/codec/i420.h"
#include "support/video_support.h"

namespace {

using farlook::host::EncodedVideoFrame;
using farlook::host::makeVideoEncoder;
using farlook::host::VideoCodec;
using farlook::host::videoCodecFromName;
using farlook::host::videoCodecName;
using farlook::host::VideoEncoderSettings;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using farlook::testsupport::bitstreamIsKeyframe;
using farlook::testsupport::DecodedVideo;
using farlook::testsupport::pictureLuma;
using farlook::testsupport::psnr;
using farlook::testsupport::ScrollingScene;
using farlook::testsupport::videoLuma;
using farlook::testsupport::VpxDecoder;
using std::chrono::microseconds;

constexpr microseconds kTick{33333};

// The same picture with its bytes in BGRX order and rows `pad` bytes longer.
RGBAImage reorder(const RGBAImage& src, PixelOrder order, int64_t pad) {
  RGBAImage out;
  out.Bounds = src.Bounds;
  out.Order = order;
  out.Stride = src.width() * 4 + pad;
  out.Pixels.assign(static_cast<size_t>(out.Stride * src.height()), 0xEE);
  for (int64_t y = 0; y < src.height(); ++y) {
    for (int64_t x = 0; x < src.width(); ++x) {
      const uint8_t* p = src.pixels() + y * src.Stride + x * 4;
      uint8_t* q = out.Pixels.data() + y * out.Stride + x * 4;
      const bool swap = (order == PixelOrder::BGRX) != (src.Order == PixelOrder::BGRX);
      q[0] = swap ? p[2] : p[0];
      q[1] = p[1];
      q[2] = swap ? p[0] : p[2];
      q[3] = order == PixelOrder::BGRX ? 0 : p[3];
    }
  }
  return out;
}

TEST(VideoCodecNames, ParseWithoutCaseAndRejectTheRest) {
  struct Case {
    const char* Name;
    std::optional<VideoCodec> Want;
  };
  const Case cases[] = {{"VP8", VideoCodec::VP8}, {"vp8", VideoCodec::VP8}, {"Vp9", VideoCodec::VP9},
                        {"VP9", VideoCodec::VP9}, {"VP8 ", std::nullopt},   {"VP", std::nullopt},
                        {"H264", std::nullopt},   {"", std::nullopt},       {"VP80", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(videoCodecFromName(c.Name), c.Want) << '"' << c.Name << '"';
  EXPECT_EQ(videoCodecName(VideoCodec::VP8), "VP8");
  EXPECT_EQ(videoCodecName(VideoCodec::VP9), "VP9");
}

TEST(VideoEncoder, RefusesSettingsItCannotEncode) {
  struct Case {
    const char* What;
    VideoEncoderSettings S;
  };
  const Case cases[] = {
      {"no width", {VideoCodec::VP8, 0, 360, 30, 1000}},     {"negative height", {VideoCodec::VP9, 640, -2, 30, 1000}},
      {"too wide", {VideoCodec::VP8, 20000, 360, 30, 1000}}, {"no frame rate", {VideoCodec::VP8, 640, 360, 0, 1000}},
      {"no bitrate", {VideoCodec::VP9, 640, 360, 30, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(makeVideoEncoder(c.S), nullptr) << c.What;
  auto enc = makeVideoEncoder({VideoCodec::VP8, 64, 48, 30, 500});
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->codec(), VideoCodec::VP8);
  EXPECT_EQ(enc->width(), 64);
  EXPECT_EQ(enc->height(), 48);
  // A picture of another size is refused, and the encoder goes on.
  EncodedVideoFrame out;
  ScrollingScene other(66, 48, 0);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(enc->encode(other.frame(0), kTick, false, out));
  ScrollingScene right(64, 48, 0);
  EXPECT_TRUE(enc->encode(right.frame(0), kTick, false, out));
  EXPECT_FALSE(out.Data.empty());
}

struct SceneCase {
  VideoCodec Codec;
  int Width, Height;
  double LumaFloor;  // dB, on every frame
};

class VideoEncoderScene : public ::testing::TestWithParam<SceneCase> {};

// The fixture then eight frames of its window scrolling: every frame decodes
// to the picture handed in, only the first is a keyframe, and the chroma
// planes carry the colours (U and V not swapped or lost).
TEST_P(VideoEncoderScene, DecodesToThePicturesHandedIn) {
  const SceneCase c = GetParam();
  ScrollingScene scene(c.Width, c.Height, 6);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  auto enc = makeVideoEncoder({c.Codec, c.Width, c.Height, 30, 3000});
  ASSERT_NE(enc, nullptr);
  VpxDecoder dec(c.Codec);
  std::vector<uint8_t> u(static_cast<size_t>((c.Width + 1) / 2) * ((c.Height + 1) / 2));
  std::vector<uint8_t> v(u.size()), y(static_cast<size_t>(c.Width) * c.Height);
  for (int n = 0; n < 9; ++n) {
    const RGBAImage pic = scene.frame(n);
    EncodedVideoFrame out;
    ASSERT_TRUE(enc->encode(pic, kTick * n, false, out)) << n;
    ASSERT_FALSE(out.Data.empty()) << n;
    EXPECT_EQ(out.Keyframe, n == 0) << n;
    EXPECT_EQ(bitstreamIsKeyframe(c.Codec, out.Data), n == 0) << n;
    DecodedVideo got;
    ASSERT_TRUE(dec.decode(out.Data, got)) << n;
    ASSERT_EQ(got.Width, c.Width);
    ASSERT_EQ(got.Height, c.Height);
    const double luma = psnr(videoLuma(got.Y), pictureLuma(pic));
    EXPECT_GE(luma, c.LumaFloor) << "frame " << n;
    // Chroma against the converter's planes of the same picture.
    ASSERT_TRUE(
        farlook::host::convertToI420(pic, c.Width, c.Height,
                                     {y.data(), u.data(), v.data(), c.Width, (c.Width + 1) / 2, (c.Width + 1) / 2}));
    auto asDouble = [](const std::vector<uint8_t>& p) { return std::vector<double>(p.begin(), p.end()); };
    EXPECT_GE(psnr(asDouble(got.U), asDouble(u)), c.LumaFloor) << "U, frame " << n;
    EXPECT_GE(psnr(asDouble(got.V), asDouble(v)), c.LumaFloor) << "V, frame " << n;
    std::printf("%s %dx%d frame %d: %zu bytes, luma %.1f dB\n", std::string(videoCodecName(c.Codec)).c_str(), c.Width,
                c.Height, n, out.Data.size(), luma);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoEncoderScene,
                         ::testing::Values(SceneCase{VideoCodec::VP8, 640, 360, 30},
                                           SceneCase{VideoCodec::VP9, 640, 360, 30},
                                           SceneCase{VideoCodec::VP8, 333, 201, 30},
                                           SceneCase{VideoCodec::VP9, 333, 201, 30},
                                           SceneCase{VideoCodec::VP8, 1280, 720, 30}),
                         [](const auto& p) {
                           return std::string(videoCodecName(p.param.Codec)) + "_" + std::to_string(p.param.Width) +
                                  "x" + std::to_string(p.param.Height);
                         });

// VP8 codes only the blocks whose pixels changed lately. After a still
// screen long enough for every block to drop out of the coding, each small
// change (inverted, so it is far from what was there) must reach the
// decoder: inside one block, across four, at the odd last column and row,
// one row across the screen, and back again.
TEST(VideoEncoderChanges, SmallChangesAfterAStillScreenReachTheDecoder) {
  const int w = 333, h = 201;
  ScrollingScene scene(w, h, 0);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  RGBAImage pic = reorder(scene.frame(0), PixelOrder::BGRX, 0);
  auto enc = makeVideoEncoder({VideoCodec::VP8, w, h, 30, 1500});
  ASSERT_NE(enc, nullptr);
  VpxDecoder dec(VideoCodec::VP8);
  int n = 0;
  auto encodeAndDecode = [&](DecodedVideo& got) {
    EncodedVideoFrame out;
    ASSERT_TRUE(enc->encode(pic, kTick * n, n == 0, out)) << n;
    ++n;
    ASSERT_FALSE(out.Data.empty()) << n;
    ASSERT_TRUE(dec.decode(out.Data, got)) << n;
  };
  for (int i = 0; i < 45; ++i) {
    DecodedVideo got;
    encodeAndDecode(got);
  }
  struct Change {
    const char* What;
    int X, Y, W, H;
  };
  const Change changes[] = {{"3x3 at a block's last column", 13, 100, 3, 3},
                            {"20x20 across four blocks", 200, 40, 20, 20},
                            {"5x5 at the odd last column and row", 328, 196, 5, 5},
                            {"one row across the screen", 0, 150, w, 1},
                            {"the 20x20 back again", 200, 40, 20, 20}};
  for (const Change& c : changes) {
    const std::vector<double> before = pictureLuma(pic);
    for (int y = c.Y; y < c.Y + c.H; ++y) {
      uint8_t* p = pic.Pixels.data() + y * pic.Stride + c.X * 4;
      for (int x = 0; x < c.W * 4; ++x) p[x] = static_cast<uint8_t>(255 - p[x]);
    }
    const std::vector<double> want = pictureLuma(pic);
    // The decoder's picture a few frames on, as the rate control sharpens it.
    DecodedVideo got;
    for (int i = 0; i < 3; ++i) encodeAndDecode(got);
    if (HasFatalFailure()) return;
    const std::vector<double> luma = videoLuma(got.Y);
    double changedBy = 0, off = 0;
    for (int y = c.Y; y < c.Y + c.H; ++y) {
      for (int x = c.X; x < c.X + c.W; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        changedBy += std::abs(want[i] - before[i]);
        off += std::abs(luma[i] - want[i]);
      }
    }
    const double pixels = double(c.W) * c.H;
    EXPECT_GT(changedBy / pixels, 40) << c.What << ": the change itself is too small to tell";
    EXPECT_LT(off / pixels, 12) << c.What << ": the decoded picture is " << off / pixels
                                << " luma steps a pixel away from the changed one";
    EXPECT_GE(psnr(luma, want), 30) << c.What;
  }
}

class VideoEncoderCodec : public ::testing::TestWithParam<VideoCodec> {};

// RGBA or BGRX, packed rows or padded ones, owned or lent bytes: the same
// picture gives the same bitstream.
TEST_P(VideoEncoderCodec, SameBitstreamForEveryPixelLayout) {
  const VideoCodec codec = GetParam();
  ScrollingScene scene(320, 180, 5);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  struct Layout {
    const char* Name;
    PixelOrder Order;
    int64_t Pad;
    bool Lent;
  };
  const Layout layouts[] = {{"RGBA packed", PixelOrder::RGBA, 0, false},
                            {"BGRX packed", PixelOrder::BGRX, 0, false},
                            {"BGRX padded", PixelOrder::BGRX, 36, false},
                            {"RGBA padded, lent", PixelOrder::RGBA, 8, true}};
  std::vector<std::vector<uint8_t>> first;
  for (const Layout& l : layouts) {
    auto enc = makeVideoEncoder({codec, 320, 180, 30, 800});
    ASSERT_NE(enc, nullptr);
    std::vector<std::vector<uint8_t>> streams;
    for (int n = 0; n < 3; ++n) {
      RGBAImage pic = reorder(scene.frame(n), l.Order, l.Pad);
      if (l.Lent) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(pic.Pixels.begin(), pic.Pixels.end());
        pic.Pixels.clear();
        pic.Lent = std::shared_ptr<const uint8_t>(bytes, bytes->data());
        pic.LentSize = bytes->size();
      }
      EncodedVideoFrame out;
      ASSERT_TRUE(enc->encode(pic, kTick * n, false, out)) << l.Name;
      streams.push_back(out.Data);
    }
    if (first.empty()) {
      first = streams;
    } else {
      EXPECT_EQ(streams, first) << l.Name;
    }
  }
}

// A keyframe comes when asked for and only then, and it decodes on its own,
// as a controller that joins late decodes it.
TEST_P(VideoEncoderCodec, KeyframeOnlyWhenAskedAndItStandsAlone) {
  const VideoCodec codec = GetParam();
  ScrollingScene scene(320, 180, 4);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  auto enc = makeVideoEncoder({codec, 320, 180, 30, 800});
  ASSERT_NE(enc, nullptr);
  const int asked[] = {0, 7, 8, 20};
  for (int n = 0; n < 24; ++n) {
    const bool force = std::find(std::begin(asked), std::end(asked), n) != std::end(asked);
    const RGBAImage pic = scene.frame(n);
    EncodedVideoFrame out;
    ASSERT_TRUE(enc->encode(pic, kTick * n, force, out));
    ASSERT_FALSE(out.Data.empty()) << n;
    EXPECT_EQ(out.Keyframe, force || n == 0) << "frame " << n;
    EXPECT_EQ(bitstreamIsKeyframe(codec, out.Data), force || n == 0) << "frame " << n;
    if (force && n > 0) {
      VpxDecoder late(codec);
      DecodedVideo got;
      ASSERT_TRUE(late.decode(out.Data, got)) << "frame " << n;
      // A keyframe in mid-stream gets what the rate buffer holds, so it is
      // coarser than the first; a picture decoded without its history would
      // be far below this.
      EXPECT_GE(psnr(videoLuma(got.Y), pictureLuma(pic)), 25) << "frame " << n;
    }
  }
}

// Lowering the bitrate makes the following frames smaller, near the new
// budget, without a keyframe; raising it again makes them grow. The high rate
// is one the scene fills (VP9 leaves much of a larger budget unused).
TEST_P(VideoEncoderCodec, BitrateChangeTakesEffectWithoutAKeyframe) {
  const VideoCodec codec = GetParam();
  constexpr int kW = 480, kH = 270, kFPS = 30, kRun = 20;
  ScrollingScene scene(kW, kH, 6);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  constexpr uint32_t kHigh = 2000, kLow = 150;
  auto enc = makeVideoEncoder({codec, kW, kH, kFPS, kHigh});
  ASSERT_NE(enc, nullptr);
  VpxDecoder dec(codec);
  int n = 0;
  // Mean bytes of the last half of a run of frames at the current rate.
  auto run = [&]() {
    size_t total = 0;
    for (int i = 0; i < kRun; ++i, ++n) {
      EncodedVideoFrame out;
      EXPECT_TRUE(enc->encode(scene.frame(n), kTick * n, false, out));
      EXPECT_EQ(out.Keyframe, n == 0) << "frame " << n;
      DecodedVideo got;
      EXPECT_TRUE(out.Data.empty() || dec.decode(out.Data, got)) << "frame " << n;
      if (i >= kRun / 2) total += out.Data.size();
    }
    return static_cast<double>(total) / (kRun - kRun / 2);
  };
  const double high = run();
  enc->setBitrate(kLow);
  const double low = run();
  enc->setBitrate(kHigh);
  const double again = run();
  std::printf("%s: %.0f bytes a frame at %u kbps, %.0f at %u, %.0f back at %u\n",
              std::string(videoCodecName(codec)).c_str(), high, kHigh, low, kLow, again, kHigh);
  EXPECT_LT(low, high / 2);
  EXPECT_LT(low, 2.0 * kLow * 1000 / 8 / kFPS);  // within twice the budget of a frame
  EXPECT_GT(again, 2 * low);
}

// At a third of the frame rate (frames three times further apart, and
// setFrameRate told so, as the frame loop does) each frame may take about
// three times the bytes for the same bitrate, and no more than its budget.
TEST_P(VideoEncoderCodec, FewerFramesASecondGetMoreBytesEach) {
  const VideoCodec codec = GetParam();
  constexpr int kW = 480, kH = 270, kRun = 20;
  ScrollingScene scene(kW, kH, 6);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  auto enc = makeVideoEncoder({codec, kW, kH, 30, 400});
  ASSERT_NE(enc, nullptr);
  microseconds at{0};
  int n = 0;
  auto run = [&](microseconds interval) {
    size_t total = 0;
    for (int i = 0; i < kRun; ++i, ++n, at += interval) {
      EncodedVideoFrame out;
      EXPECT_TRUE(enc->encode(scene.frame(n), at, false, out));
      if (i >= kRun / 2) total += out.Data.size();
    }
    return static_cast<double>(total) / (kRun - kRun / 2);
  };
  const double at30 = run(kTick);
  enc->setFrameRate(10);
  const double at10 = run(kTick * 3);
  std::printf("%s at 400 kbps: %.0f bytes a frame at 30 fps, %.0f at 10\n", std::string(videoCodecName(codec)).c_str(),
              at30, at10);
  EXPECT_GT(at10, 2 * at30);
  EXPECT_LT(at10, 2.0 * 400 * 1000 / 8 / 10);
}

// The frame loop encodes nothing while the screen is still, so the next
// frame's time may lie seconds after the last. The frames after the pause
// must not take the bits of the whole pause (a burst the link cannot carry),
// nor may a capture time far from zero (a clock counted from boot) upset the
// encoder.
TEST_P(VideoEncoderCodec, APauseDoesNotTurnIntoABurst) {
  const VideoCodec codec = GetParam();
  constexpr int kW = 480, kH = 270;
  ScrollingScene scene(kW, kH, 6);
  ASSERT_TRUE(scene.ok()) << "fixture missing";
  // Four years of uptime: more microseconds than fit in 64 bits once
  // multiplied by the 90 kHz clock.
  const microseconds start{int64_t{4} * 365 * 24 * 3600 * 1000000};
  // The same pictures into two encoders; the second pauses 3 s before frame 12.
  auto steady = makeVideoEncoder({codec, kW, kH, 30, 1000});
  auto paused = makeVideoEncoder({codec, kW, kH, 30, 1000});
  ASSERT_NE(steady, nullptr);
  ASSERT_NE(paused, nullptr);
  size_t steadyBytes = 0, pausedBytes = 0;
  for (int n = 0; n < 16; ++n) {
    const RGBAImage pic = scene.frame(n);
    EncodedVideoFrame a, b;
    ASSERT_TRUE(steady->encode(pic, start + kTick * n, false, a)) << n;
    ASSERT_TRUE(paused->encode(pic, start + kTick * n + (n >= 12 ? microseconds(3000000) : microseconds(0)), false, b))
        << n;
    EXPECT_EQ(b.Keyframe, n == 0) << n;
    if (n >= 12) {
      steadyBytes += a.Data.size();
      pausedBytes += b.Data.size();
    }
  }
  std::printf("%s: frames 12-15 %zu bytes steady, %zu after a pause\n", std::string(videoCodecName(codec)).c_str(),
              steadyBytes, pausedBytes);
  EXPECT_LT(pausedBytes, steadyBytes * 3 / 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderCodec, ::testing::Values(VideoCodec::VP8, VideoCodec::VP9),
                         [](const auto& p) { return std::string(videoCodecName(p.param)); });

}  // namespace
