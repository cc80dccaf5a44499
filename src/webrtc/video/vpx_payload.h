#pragma once
// VP8 and VP9 frames cut into RTP payloads, each with the payload descriptor
// the receiver needs to put the frame together again (RFC 7741 for VP8,
// RFC 9628 for VP9). Plain byte work, apart from the stack so that it can be
// unit-tested on its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace farlook::webrtc {

enum class VpxFormat { VP8, VP9 };

// Numbers the frames of one stream: a 15-bit picture id that goes up by one
// per frame and wraps, so that the receiver can tell which frame a packet
// belongs to and which are missing.
class VpxPayloader {
 public:
  // maxPayload: the largest RTP payload, descriptor included.
  VpxPayloader(VpxFormat format, size_t maxPayload, uint16_t firstPictureID = 0);

  // One frame in payloads of at most maxPayload bytes, in order; the last
  // one carries the end of the frame (and gets the RTP marker). Empty for an
  // empty frame.
  std::vector<std::vector<uint8_t>> payloads(std::span<const uint8_t> frame, bool keyframe);

  uint16_t nextPictureID() const { return pictureID_; }

 private:
  VpxFormat format_;
  size_t maxPayload_;
  uint16_t pictureID_;
};

// Whether a VP8 frame as the encoder emits it is a key frame (bit 0 of its
// first byte clear); false for an empty one.
bool vp8IsKeyframe(std::span<const uint8_t> frame);

}  // namespace farlook::webrtc
