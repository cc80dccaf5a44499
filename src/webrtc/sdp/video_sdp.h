#pragma once
// What the host reads out of the answer to an offer with its video section:
// whether the controller took the section, and which of the offered codecs
// it kept, with the payload type it gave it. Plain text work.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farlook::webrtc {

struct VideoAnswer {
  bool Present = false;   // the answer has a section with that media id
  bool Accepted = false;  // not rejected (port 0) and willing to receive
  std::string Codec;      // upper case, "VP9" / "VP8"; empty: none of the offered
  int PayloadType = -1;
  int ColorSpaceExtension = 0;    // the id of the colour space header extension; 0: not taken
  int PlayoutDelayExtension = 0;  // the id of the playout delay header extension; 0: not taken
  // Every codec of the preference the answer kept, in that order, with its
  // payload type; the first is Codec. The sender may change to another of
  // them without a new offer.
  std::vector<std::pair<std::string, int>> Kept;
};

inline constexpr const char* kColorSpaceExtensionURI = "http://www.webrtc.org/experiments/rtp-hdrext/color-space";
inline constexpr const char* kPlayoutDelayExtensionURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The section with media id `mid`; of its codecs the first of `preference`
// (names compared without regard to case) that it lists. Accepted is false
// when it has none of them.
VideoAnswer readVideoAnswer(std::string_view sdp, std::string_view mid, const std::vector<std::string>& preference);

}  // namespace farlook::webrtc
