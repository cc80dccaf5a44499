#pragma once
// What the WebRTC wrapper reads out of SDP text by itself: the data
// section's media id, the peer's maximum message size and its DTLS
// fingerprints (an answer without any is refused; the stack checks the
// certificate against them). Plain text work, unit-tested on its own.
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
// What the SCTP stack may hold of one connection's outgoing messages beyond
// what its congestion window lets it have in flight; a larger message still
// goes, once the stack holds nothing else.
inline constexpr uint64_t kSctpSendBuffer = 64 * 1024;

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

// The description with the application section's max-message-size lines
// stating what readSDPFacts reads of them, as a plain number the stack's
// own parser takes (it throws on one that is not a number or does not fit
// an unsigned long, and reads "12abc" as 12). Larger values are given as
// 4294967295: the stack sends no message larger than our own limit anyway.
std::string withPlainMaxMessageSize(std::string_view sdp);

}  // namespace farlook::webrtc
