#include "webrtc/video/rtcp_reports.h"

namespace farlook::webrtc {
namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr size_t kHeader = 4;
constexpr size_t kSenderInfo = 20;
constexpr size_t kBlock = 24;
// A round trip longer than this is a report against a clock that jumped, or
// an LSR from some other stream: not a measure of this link.
constexpr uint32_t kLongestRoundTrip = 60u << 16;        // 60 s in 1/65536 s
constexpr uint32_t kSlightlyNegative = 0u - (1u << 12);  // within 1/16 s below zero

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

uint32_t ntpMiddle(std::chrono::system_clock::time_point t) {
  // Seconds from 1900 (NTP's epoch) to 1970 (the system clock's).
  constexpr uint64_t kEpochs = 2208988800u;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const uint64_t secs = static_cast<uint64_t>(us / 1000000) + kEpochs;
  const uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 16) / 1000000;
  return static_cast<uint32_t>((secs << 16) | frac);
}

std::vector<ReceiverReport> readReceiverReports(std::span<const uint8_t> rtcp, uint32_t ssrc, uint32_t arrival) {
  std::vector<ReceiverReport> out;
  size_t at = 0;
  while (at + kHeader <= rtcp.size()) {
    const uint8_t* h = rtcp.data() + at;
    if ((h[0] >> 6) != 2) break;  // not RTCP version 2
    const size_t count = h[0] & 0x1f;
    const uint8_t type = h[1];
    const size_t length = (static_cast<size_t>(h[2]) << 8 | h[3]) * 4 + 4;
    if (at + length > rtcp.size()) break;
    if (type == kSenderReport || type == kReceiverReport) {
      size_t block = at + kHeader + 4 + (type == kSenderReport ? kSenderInfo : 0);
      for (size_t i = 0; i < count && block + kBlock <= at + length; ++i, block += kBlock) {
        const uint8_t* b = rtcp.data() + block;
        if (be32(b) != ssrc) continue;
        ReceiverReport r;
        r.FractionLost = b[4] / 256.0;
        const uint32_t lsr = be32(b + 16);
        const uint32_t dlsr = be32(b + 20);
        if (lsr != 0) {
          const uint32_t rtt = arrival - lsr - dlsr;  // wraps as the NTP field does
          if (rtt <= kLongestRoundTrip)
            r.RoundTrip = std::chrono::milliseconds((static_cast<uint64_t>(rtt) * 1000 + 32768) >> 16);
          else if (rtt >= kSlightlyNegative)  // the peer's DLSR rounded up on a short path
            r.RoundTrip = std::chrono::milliseconds(0);
        }
        out.push_back(r);
      }
    }
    at += length;
  }
  return out;
}

}  // namespace farlook::webrtc
