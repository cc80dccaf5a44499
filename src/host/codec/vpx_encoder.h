#pragma once
// VP8 and VP9 through libvpx, behind the VideoEncoder seam.
#include <memory>

#include "host/codec/video_encoder.h"

namespace farlook::host {

// Settings the libvpx encoders derive from the picture size.
struct VpxTuning {
  int Threads = 1;
  int CpuUsed = 0;
};
VpxTuning vpxTuningFor(VideoCodec codec, int width, int height);

// nullptr, with one log line saying why, when libvpx refuses the settings.
std::unique_ptr<VideoEncoder> makeVpxEncoder(const VideoEncoderSettings& settings);

}  // namespace farlook::host
