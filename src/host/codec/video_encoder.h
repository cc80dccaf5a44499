#pragma once
// The video encoder seam: the frame loop hands it captured pictures and gets
// compressed frames back, whatever codec is behind it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/desktop.h"  // platform::RGBAImage

namespace farlook::host {

enum class VideoCodec { VP8, VP9 };

// "VP8" / "VP9", compared without regard to ASCII case; nullopt otherwise.
std::optional<VideoCodec> videoCodecFromName(std::string_view name);
std::string_view videoCodecName(VideoCodec codec);  // "VP8" / "VP9"

struct VideoEncoderSettings {
  VideoCodec Codec = VideoCodec::VP8;
  int Width = 0;  // of the pictures handed to encode()
  int Height = 0;
  int FPS = 15;
  uint32_t BitrateKbps = 2000;  // target
  // VP8: code only the macroblocks whose pixels changed lately (found by
  // comparing each picture with the last).
  bool TrackChanges = true;
};

struct EncodedVideoFrame {
  std::vector<uint8_t> Data;  // one VP8/VP9 frame as libvpx emits it (for VP9: a superframe if any)
  bool Keyframe = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual VideoCodec codec() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Encodes one picture of exactly width() x height() (any PixelOrder, any Stride; converted to
  // I420 inside). pts: the capture time, monotonic. Returns false on failure; true with an empty
  // Data when the rate control dropped the frame.
  virtual bool encode(const platform::RGBAImage& picture, std::chrono::microseconds pts, bool forceKeyframe,
                      EncodedVideoFrame& out) = 0;
  virtual void setBitrate(uint32_t kbps) = 0;  // takes effect from the next frame
  virtual void setFrameRate(int fps) = 0;
};

// nullptr when the codec cannot be made with these settings (the reason is logged once).
std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoderSettings& settings);

}  // namespace farlook::host
