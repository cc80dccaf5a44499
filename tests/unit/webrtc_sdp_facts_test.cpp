// What the webrtcbin wrapper reads from SDP by itself (media id, maximum
// message size, fingerprints), the attribute it adds to its offers, and the
// certificate check against a real self-signed certificate.
#include "webrtc/sdp_facts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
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
  const std::string text = kSession + sdp({"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:audio0",
                                           "a=max-message-size:5", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                           "a=mid:application0", "a=max-message-size:262144"});
  const SDPFacts f = readSDPFacts(text);
  EXPECT_TRUE(f.HasApplication);
  EXPECT_EQ(f.Mid, "application0");
  EXPECT_EQ(f.MaxMessageSize, 262144u);
  EXPECT_FALSE(readSDPFacts(kSession + sdp({"m=audio 9 RTP/AVP 0", "a=mid:a"})).HasApplication);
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
  const SDPFacts o = readSDPFacts(kSession + sdp({"m=audio 9 RTP/AVP 0", "a=fingerprint:sha-256 AA:BB",
                                                  "m=application 9 UDP/DTLS/SCTP x"}));
  EXPECT_TRUE(o.Fingerprints.empty());
}

TEST(WithMaxMessageSize, AddsTheLineToEveryApplicationSectionThatLacksIt) {
  const std::string offer = kSession + sdp({"a=group:BUNDLE application0", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                            "a=mid:application0", "a=sctp-port:5000", "m=audio 9 RTP/AVP 0", "a=mid:a"});
  const std::string out = withMaxMessageSize(offer, 1073741823);
  EXPECT_EQ(out, kSession + sdp({"a=group:BUNDLE application0", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                 "a=mid:application0", "a=sctp-port:5000", "a=max-message-size:1073741823",
                                 "m=audio 9 RTP/AVP 0", "a=mid:a"}));
  EXPECT_EQ(withMaxMessageSize(out, 1073741823), out) << "never twice";
  EXPECT_EQ(readSDPFacts(out).MaxMessageSize, 1073741823u);

  const std::string last = kSession + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0";  // no final CR LF
  EXPECT_EQ(withMaxMessageSize(last, 7),
            kSession + sdp({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:0", "a=max-message-size:7"}));
  const std::string kept = kSession + sdp({"m=application 9 UDP/DTLS/SCTP x", "a=max-message-size:100"});
  EXPECT_EQ(withMaxMessageSize(kept, 7), kept);
}

// A fresh self-signed EC certificate, as a DTLS peer would present it.
struct Certificate {
  std::vector<uint8_t> DER;
  std::string PEM;
};

Certificate makeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key.get(), EVP_sha256());
  Certificate c;
  const int len = i2d_X509(x.get(), nullptr);
  c.DER.resize(static_cast<std::size_t>(len));
  unsigned char* p = c.DER.data();
  i2d_X509(x.get(), &p);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  c.PEM.assign(data, static_cast<std::size_t>(n));
  return c;
}

Fingerprint fingerprintOf(const std::vector<uint8_t>& der, const EVP_MD* md, const char* algorithm) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), d, &len, md, nullptr);
  return Fingerprint{algorithm, std::vector<uint8_t>(d, d + len)};
}

TEST(CertificateMatches, OnlyTheRightDigestUnderAStrongEnoughAlgorithm) {
  const Certificate cert = makeCertificate();
  ASSERT_FALSE(cert.DER.empty());
  const Fingerprint sha256 = fingerprintOf(cert.DER, EVP_sha256(), "sha-256");
  EXPECT_TRUE(certificateMatches(cert.DER, {sha256}));
  EXPECT_TRUE(certificateMatches(cert.DER, {fingerprintOf(cert.DER, EVP_sha384(), "sha-384")}));
  EXPECT_TRUE(certificateMatches(cert.DER, {fingerprintOf(cert.DER, EVP_sha512(), "sha-512")}));
  EXPECT_FALSE(certificateMatches(cert.DER, {fingerprintOf(cert.DER, EVP_sha1(), "sha-1")})) << "too weak";
  EXPECT_FALSE(certificateMatches(cert.DER, {}));
  EXPECT_FALSE(certificateMatches({}, {sha256}));

  Fingerprint altered = sha256;
  altered.Digest[5] ^= 0x01;
  EXPECT_FALSE(certificateMatches(cert.DER, {altered}));
  EXPECT_TRUE(certificateMatches(cert.DER, {altered, sha256})) << "one of several";
  Fingerprint mislabelled = sha256;
  mislabelled.Algorithm = "sha-512";
  EXPECT_FALSE(certificateMatches(cert.DER, {mislabelled}));
  Fingerprint shortened = sha256;
  shortened.Digest.pop_back();
  EXPECT_FALSE(certificateMatches(cert.DER, {shortened}));

  const Certificate other = makeCertificate();
  EXPECT_FALSE(certificateMatches(other.DER, {sha256}));
}

TEST(PemToDER, ReadsTheCertificateAndRefusesAnythingElse) {
  const Certificate cert = makeCertificate();
  EXPECT_EQ(pemToDER(cert.PEM), std::optional<std::vector<uint8_t>>(cert.DER));
  EXPECT_EQ(pemToDER(""), std::nullopt);
  EXPECT_EQ(pemToDER("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), std::nullopt);
  // A fingerprint line as the answer carries it, read back and checked.
  std::string line = "a=fingerprint:sha-256 ";
  for (uint8_t b : fingerprintOf(cert.DER, EVP_sha256(), "sha-256").Digest) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X:", b);
    line += buf;
  }
  line.pop_back();
  const SDPFacts f = readSDPFacts(kSession + sdp({"m=application 9 UDP/DTLS/SCTP x", line.c_str()}));
  EXPECT_TRUE(certificateMatches(*pemToDER(cert.PEM), f.Fingerprints));
}

}  // namespace
}  // namespace farlook::webrtc
