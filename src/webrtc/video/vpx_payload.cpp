#include "webrtc/video/vpx_payload.h"

#include <algorithm>

namespace farlook::webrtc {
namespace {

// VP8: X=1 (an extension byte follows), S on the first packet of the frame,
// partition index 0; the extension has I=1 and a 15-bit picture id (M=1).
constexpr size_t kVP8Descriptor = 4;
// VP9: I=1 with a 15-bit picture id, P for an inter frame, B and E on the
// first and last packets; no layer indices, non-flexible mode.
constexpr size_t kVP9Descriptor = 3;

}  // namespace

VpxPayloader::VpxPayloader(VpxFormat format, size_t maxPayload, uint16_t firstPictureID)
    : format_(format), maxPayload_(maxPayload), pictureID_(firstPictureID & 0x7fff) {}

std::vector<std::vector<uint8_t>> VpxPayloader::payloads(std::span<const uint8_t> frame, bool keyframe) {
  std::vector<std::vector<uint8_t>> out;
  const size_t head = format_ == VpxFormat::VP8 ? kVP8Descriptor : kVP9Descriptor;
  if (frame.empty() || maxPayload_ <= head) return out;
  const uint16_t id = pictureID_;
  pictureID_ = static_cast<uint16_t>((pictureID_ + 1) & 0x7fff);
  const size_t room = maxPayload_ - head;
  // Even packets: the last one is not a runt.
  const size_t count = (frame.size() + room - 1) / room;
  const size_t each = (frame.size() + count - 1) / count;
  for (size_t at = 0; at < frame.size(); at += each) {
    const size_t n = std::min(each, frame.size() - at);
    const bool first = at == 0, last = at + n == frame.size();
    std::vector<uint8_t> p;
    p.reserve(head + n);
    const uint8_t idHigh = static_cast<uint8_t>(0x80 | (id >> 8));
    const uint8_t idLow = static_cast<uint8_t>(id & 0xff);
    if (format_ == VpxFormat::VP8) {
      p.push_back(static_cast<uint8_t>(0x80 | (first ? 0x10 : 0x00)));
      p.push_back(0x80);
    } else {
      uint8_t b = 0x80;          // I
      if (!keyframe) b |= 0x40;  // P
      if (first) b |= 0x08;      // B
      if (last) b |= 0x04;       // E
      p.push_back(b);
    }
    p.push_back(idHigh);
    p.push_back(idLow);
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
             frame.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
  return out;
}

bool vp8IsKeyframe(std::span<const uint8_t> frame) { return !frame.empty() && (frame[0] & 0x01) == 0; }

}  // namespace farlook::webrtc
