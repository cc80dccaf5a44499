// The video track's byte work: VP8/VP9 frames cut into RTP payloads with
// their descriptors, and what the host reads out of the answer to its video
// offer.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "webrtc/sdp/video_sdp.h"
#include "webrtc/video/vpx_payload.h"

namespace {

using farlook::webrtc::readVideoAnswer;
using farlook::webrtc::VpxFormat;
using farlook::webrtc::VpxPayloader;

std::vector<uint8_t> frameOf(size_t n) {
  std::vector<uint8_t> f(n);
  std::iota(f.begin(), f.end(), uint8_t{1});
  return f;
}

struct CutCase {
  const char* Name;
  VpxFormat Format;
  size_t FrameSize;
  size_t MaxPayload;
  size_t WantPackets;
};

class Cutting : public ::testing::TestWithParam<CutCase> {};

// Whatever the sizes, the payloads put back together are the frame, none is
// over the limit, and the descriptor marks the first and (for VP9) the last.
TEST_P(Cutting, PayloadsRebuildTheFrameWithinTheLimit) {
  const CutCase& c = GetParam();
  VpxPayloader p(c.Format, c.MaxPayload, 0x7ffe);
  const auto frame = frameOf(c.FrameSize);
  const auto out = p.payloads(frame, true);
  ASSERT_EQ(out.size(), c.WantPackets) << c.Name;
  const size_t head = c.Format == VpxFormat::VP8 ? 4 : 3;
  std::vector<uint8_t> rebuilt;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& pkt = out[i];
    ASSERT_LE(pkt.size(), c.MaxPayload);
    ASSERT_GT(pkt.size(), head);
    const bool first = i == 0, last = i + 1 == out.size();
    if (c.Format == VpxFormat::VP8) {
      EXPECT_EQ(pkt[0], first ? 0x90 : 0x80) << "X, and S on the first packet only";
      EXPECT_EQ(pkt[1], 0x80) << "I: a picture id follows";
      EXPECT_EQ(pkt[2], 0xff);  // M set, high bits of 0x7ffe
      EXPECT_EQ(pkt[3], 0xfe);
    } else {
      EXPECT_EQ(pkt[0] & 0x80, 0x80) << "I";
      EXPECT_EQ(pkt[0] & 0x40, 0) << "a key frame is not predicted";
      EXPECT_EQ((pkt[0] & 0x08) != 0, first) << "B";
      EXPECT_EQ((pkt[0] & 0x04) != 0, last) << "E";
      EXPECT_EQ(pkt[0] & 0x33, 0) << "no layer indices, non-flexible, no structure";
      EXPECT_EQ(pkt[1], 0xff);
      EXPECT_EQ(pkt[2], 0xfe);
    }
    rebuilt.insert(rebuilt.end(), pkt.begin() + static_cast<std::ptrdiff_t>(head), pkt.end());
  }
  EXPECT_EQ(rebuilt, frame);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Cutting,
                         ::testing::Values(CutCase{"vp8_one_byte", VpxFormat::VP8, 1, 1200, 1},
                                           CutCase{"vp8_exactly_full", VpxFormat::VP8, 1196, 1200, 1},
                                           CutCase{"vp8_one_over", VpxFormat::VP8, 1197, 1200, 2},
                                           CutCase{"vp8_keyframe", VpxFormat::VP8, 100000, 1200, 84},
                                           CutCase{"vp9_exactly_full", VpxFormat::VP9, 1197, 1200, 1},
                                           CutCase{"vp9_one_over", VpxFormat::VP9, 1198, 1200, 2},
                                           CutCase{"vp9_keyframe", VpxFormat::VP9, 100000, 1200, 84}),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.Name); });

TEST(Cutting, PicturesAreNumberedOnePerFrameAndWrapAt15Bits) {
  VpxPayloader p(VpxFormat::VP9, 1200, 0x7fff);
  const auto frame = frameOf(3000);
  const auto a = p.payloads(frame, true);
  const auto b = p.payloads(frame, false);
  for (const auto& pkt : a) EXPECT_EQ(((pkt[1] & 0x7f) << 8) | pkt[2], 0x7fff);
  for (const auto& pkt : b) {
    EXPECT_EQ(((pkt[1] & 0x7f) << 8) | pkt[2], 0);
    EXPECT_EQ(pkt[0] & 0x40, 0x40) << "an inter frame is predicted";
  }
  EXPECT_EQ(p.nextPictureID(), 1);
  EXPECT_TRUE(p.payloads({}, false).empty());
  EXPECT_EQ(p.nextPictureID(), 1) << "an empty frame takes no number";
}

// An answer as browsers write it, with the video section's port, direction
// and codecs filled in.
std::string answer(const std::string& port, const std::string& direction, const std::string& formats,
                   const std::string& maps) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 video\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "m=video " +
         port + " UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\n" + direction + maps;
}

TEST(VideoAnswer, TheControllersChoiceOfTheOffered) {
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  const std::string vp9 = "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n";
  const std::string vp9p2 = "a=rtpmap:100 VP9/90000\r\na=fmtp:100 profile-id=2\r\n";
  struct Case {
    const char* Name;
    std::string SDP;
    std::vector<std::string> Preference;
    bool Present, Accepted;
    std::string Codec;
    int PT;
    std::string Kept;  // every codec kept, in the preference's order
  };
  const Case cases[] = {
      {"both, VP9 preferred",
       answer("9", "a=recvonly\r\n", "98 96", vp9 + vp8),
       {"VP9", "VP8"},
       true,
       true,
       "VP9",
       98,
       "VP9:98 VP8:96"},
      {"both, VP8 preferred",
       answer("9", "a=recvonly\r\n", "98 96", vp9 + vp8),
       {"vp8", "vp9"},
       true,
       true,
       "VP8",
       96,
       "VP8:96 VP9:98"},
      {"VP8 only kept", answer("9", "a=recvonly\r\n", "96", vp8), {"VP9", "VP8"}, true, true, "VP8", 96, "VP8:96"},
      {"payload type from the answer",
       answer("9", "a=recvonly\r\n", "120", "a=rtpmap:120 vp8/90000\r\n"),
       {"VP8"},
       true,
       true,
       "VP8",
       120,
       "VP8:120"},
      {"VP9 of another profile only", answer("9", "a=recvonly\r\n", "100", vp9p2), {"VP9"}, true, false, "", -1, ""},
      {"rejected section", answer("0", "a=recvonly\r\n", "96", vp8), {"VP8"}, true, false, "", -1, ""},
      {"inactive", answer("9", "a=inactive\r\n", "96", vp8), {"VP8"}, true, false, "", -1, ""},
      {"no codec of ours",
       answer("9", "a=recvonly\r\n", "102", "a=rtpmap:102 H264/90000\r\n"),
       {"VP9", "VP8"},
       true,
       false,
       "",
       -1,
       ""},
      {"no video section", answer("9", "a=recvonly\r\n", "96", vp8).substr(0, 150), {"VP8"}, false, false, "", -1, ""},
  };
  for (const Case& c : cases) {
    const auto got = readVideoAnswer(c.SDP, "video", c.Preference);
    EXPECT_EQ(got.Present, c.Present) << c.Name;
    EXPECT_EQ(got.Accepted, c.Accepted) << c.Name;
    EXPECT_EQ(got.Codec, c.Codec) << c.Name;
    EXPECT_EQ(got.PayloadType, c.PT) << c.Name;
    std::string kept;
    for (const auto& [name, pt] : got.Kept) kept += (kept.empty() ? "" : " ") + name + ":" + std::to_string(pt);
    EXPECT_EQ(kept, c.Kept) << c.Name;
  }
}

// The header extensions the host writes only when the answer took them:
// their ids come from the answer, and an id outside 1-14 is not taken.
TEST(VideoAnswer, TheColourSpaceAndPlayoutDelayExtensionsOnlyWhenTaken) {
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  const std::string colour = "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/color-space\r\n";
  const std::string delay = "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n";
  const struct {
    const char* Name;
    std::string Maps;
    int ColorSpace, PlayoutDelay;
  } cases[] = {
      {"both", vp8 + colour + delay, 3, 9},
      {"playout delay only", vp8 + delay, 0, 9},
      {"neither", vp8, 0, 0},
      {"id out of range", vp8 + "a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 0, 0},
      {"with a direction", vp8 + "a=extmap:4/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
       0, 4},
  };
  for (const auto& c : cases) {
    const auto got = readVideoAnswer(answer("9", "a=recvonly\r\n", "96", c.Maps), "video", {"VP8"});
    ASSERT_TRUE(got.Accepted) << c.Name;
    EXPECT_EQ(got.ColorSpaceExtension, c.ColorSpace) << c.Name;
    EXPECT_EQ(got.PlayoutDelayExtension, c.PlayoutDelay) << c.Name;
  }
}

}  // namespace
