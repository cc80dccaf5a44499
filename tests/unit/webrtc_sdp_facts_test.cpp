// What the WebRTC wrapper reads from SDP by itself: the media id, the peer's
// maximum message size and whether the answer carries fingerprints.
#include "webrtc/sdp/sdp_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace farlook::webrtc {
namespace {

std::string sdp(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

const std::string kSession = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

struct SizeCase {
  const char* Name;
  const char* Line;  // nullptr: no such line
  uint64_t Expected;
};

class MaxMessageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MaxMessageSize, OfTheApplicationSection) {
  std::string text = kSession + sdp({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:0"});
  if (GetParam().Line) text += std::string(GetParam().Line) + "\r\n";
  EXPECT_EQ(readSDPFacts(text).MaxMessageSize, GetParam().Expected);
}

// What the stack is given states the same limit as a plain number its
// parser takes (an unsigned long, 32 bits on Windows), and nothing else
// changes.
TEST_P(MaxMessageSize, IsHandedToTheStackAsAPlainNumber) {
  const std::string before = kSession + sdp({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:0"});
  const std::string after = sdp({"a=sctp-port:5000"});
  const std::string line = GetParam().Line ? std::string(GetParam().Line) + "\r\n" : std::string();
  const std::string plain = withPlainMaxMessageSize(before + line + after);
  const uint64_t stated = std::min<uint64_t>(GetParam().Expected, 4294967295u);
  EXPECT_EQ(plain, before + (GetParam().Line ? "a=max-message-size:" + std::to_string(stated) + "\r\n" : "") + after);
  EXPECT_EQ(readSDPFacts(plain).MaxMessageSize, GetParam().Line ? stated : GetParam().Expected);
}

const SizeCase kSizes[] = {
    {"Absent", nullptr, 65535},
    {"Chromium", "a=max-message-size:262144", 262144},
    {"Zero", "a=max-message-size:0", 65535},
    {"NotANumber", "a=max-message-size:lots", 65535},
    {"TrailingJunk", "a=max-message-size:1000x", 65535},
    {"Negative", "a=max-message-size:-5", 65535},
    {"Empty", "a=max-message-size:", 65535},
    {"Small", "a=max-message-size:1", 1},
    {"Huge", "a=max-message-size:99999999999999999999999", UINT64_MAX},
};
INSTANTIATE_TEST_SUITE_P(Cases, MaxMessageSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.Name); });

TEST(SDPFacts, MidAndLimitComeFromTheApplicationSectionOnly) {
  const std::string text = kSession + sdp({"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:audio0", "a=max-message-size:5",
                                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:application0",
                                           "a=max-message-size:262144"});
  const SDPFacts f = readSDPFacts(text);
  EXPECT_TRUE(f.HasApplication);
  EXPECT_EQ(f.Mid, "application0");
  EXPECT_EQ(f.MaxMessageSize, 262144u);
  EXPECT_FALSE(readSDPFacts(kSession + sdp({"m=audio 9 RTP/AVP 0", "a=mid:a"})).HasApplication);
}

TEST(SDPFacts, OnlyTheApplicationSectionsLimitIsRewrittenAndLineEndsStay) {
  const std::string text =
      "v=0\na=max-message-size:x\nm=audio 9 RTP/AVP 0\r\na=max-message-size:abc\r\n"
      "m=application 9 UDP/DTLS/SCTP x\na=max-message-size: 7 \na=max-message-size:12abc";
  EXPECT_EQ(withPlainMaxMessageSize(text),
            "v=0\na=max-message-size:x\nm=audio 9 RTP/AVP 0\r\na=max-message-size:abc\r\n"
            "m=application 9 UDP/DTLS/SCTP x\na=max-message-size:7\na=max-message-size:65535");
}

TEST(SDPFacts, TheSectionsFingerprintsWinOverTheSessionsAndBadLinesAreLeftOut) {
  const std::string media = kSession + sdp({"a=fingerprint:sha-256 AA:BB", "m=application 9 UDP/DTLS/SCTP x",
                                            "a=fingerprint:SHA-256 01:02:0a", "a=fingerprint:sha-256 zz:01",
                                            "a=fingerprint:sha-256", "a=fingerprint:sha-1 01:02:"});
  const SDPFacts f = readSDPFacts(media);
  ASSERT_EQ(f.Fingerprints.size(), 1u);
  EXPECT_EQ(f.Fingerprints[0].Algorithm, "sha-256");
  EXPECT_EQ(f.Fingerprints[0].Digest, (std::vector<uint8_t>{0x01, 0x02, 0x0a}));

  const SDPFacts s = readSDPFacts(kSession + sdp({"a=fingerprint:sha-256 AA:BB", "m=application 9 UDP/DTLS/SCTP x"}));
  ASSERT_EQ(s.Fingerprints.size(), 1u);
  EXPECT_EQ(s.Fingerprints[0].Digest, (std::vector<uint8_t>{0xaa, 0xbb}));

  // A fingerprint of another section does not vouch for the data section.
  const SDPFacts o = readSDPFacts(
      kSession + sdp({"m=audio 9 RTP/AVP 0", "a=fingerprint:sha-256 AA:BB", "m=application 9 UDP/DTLS/SCTP x"}));
  EXPECT_TRUE(o.Fingerprints.empty());
}

}  // namespace
}  // namespace farlook::webrtc
