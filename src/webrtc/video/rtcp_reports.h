#pragma once
// What a controller's RTCP says of our video stream: the report blocks of its
// receiver (and sender) reports, read from a compound packet. Plain byte work,
// apart from the stack so that it can be unit-tested on its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/peer_connection.h"

namespace farlook::webrtc {

// The middle 32 bits of the NTP time of t, the unit of LSR and DLSR (1/65536 s).
uint32_t ntpMiddle(std::chrono::system_clock::time_point t);

// The report blocks about `ssrc` in one compound RTCP packet (SR and RR), the
// round trip taken against `arrival` (ntpMiddle of when it came). Packets cut
// short end the walk; what was read before stays.
std::vector<ReceiverReport> readReceiverReports(std::span<const uint8_t> rtcp, uint32_t ssrc, uint32_t arrival);

}  // namespace farlook::webrtc
