#include "host/codec/video_encoder.h"

#include <cstddef>

#include "host/codec/vpx_encoder.h"

namespace farlook::host {

std::optional<VideoCodec> videoCodecFromName(std::string_view name) {
  auto same = [&](std::string_view want) {
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != want[i]) return false;
    }
    return true;
  };
  if (same("VP8")) return VideoCodec::VP8;
  if (same("VP9")) return VideoCodec::VP9;
  return std::nullopt;
}

std::string_view videoCodecName(VideoCodec codec) { return codec == VideoCodec::VP9 ? "VP9" : "VP8"; }

// Both codecs come from libvpx; another kind of encoder would be chosen here.
std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoderSettings& settings) {
  return makeVpxEncoder(settings);
}

}  // namespace farlook::host
