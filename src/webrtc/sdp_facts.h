#pragma once
// What the webrtcbin wrapper reads out of SDP text by itself: the data
// section's media id, the peer's maximum message size and its DTLS
// fingerprints, and the check of a certificate against those fingerprints.
// Plain text work with OpenSSL for the digests; no GStreamer here, so it is
// unit-tested on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farlook::webrtc {

// The limit that applies when a description states none, states 0 or states
// something that is not a number.
inline constexpr uint64_t kDefaultMaxMessageSize = 65535;
// What the host announces for itself.
inline constexpr uint64_t kOfferedMaxMessageSize = 1073741823;

struct Fingerprint {
  std::string Algorithm;  // lower case, "sha-256"
  std::vector<uint8_t> Digest;
};

struct SDPFacts {
  bool HasApplication = false;
  std::string Mid;  // of the first application section; empty when it has none
  uint64_t MaxMessageSize = kDefaultMaxMessageSize;
  // The application section's own fingerprints, or the session-level ones
  // when the section has none. Lines that cannot be read are left out.
  std::vector<Fingerprint> Fingerprints;
};

SDPFacts readSDPFacts(std::string_view sdp);

// The SDP text with "a=max-message-size:<size>" added to every application
// section that has no such line (a section that has one keeps it).
std::string withMaxMessageSize(std::string_view sdp, uint64_t size);

// True when the DER bytes of the peer's certificate hash to one of the
// fingerprints under that fingerprint's own algorithm. Only sha-256, sha-384
// and sha-512 count; weaker or unknown algorithms never match.
bool certificateMatches(const std::vector<uint8_t>& der, const std::vector<Fingerprint>& fingerprints);

// The DER bytes of the first certificate in PEM text; nullopt when there is none.
std::optional<std::vector<uint8_t>> pemToDER(std::string_view pem);

}  // namespace farlook::webrtc
