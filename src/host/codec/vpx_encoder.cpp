#include "host/codec/vpx_encoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "common/base/log.h"
#include "host/codec/i420.h"

namespace farlook::host {

namespace {

// RTP's video clock; libvpx's rate control reads the frame times in it.
constexpr int kTimebase = 90000;
// Both codecs take at most 16383 in either direction.
constexpr int kMaxDimension = 16383;
// VP8 codes 16x16 macroblocks.
constexpr int kBlock = 16;
// Frames a macroblock stays coded after its pixels last changed: the rate
// control sharpens a changed area over the frames after it, and a block left
// out of the coding keeps the picture it had.
constexpr int kRefineFrames = 30;

}  // namespace

VpxTuning vpxTuningFor(VideoCodec codec, int width, int height) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  VpxTuning t;
  if (codec == VideoCodec::VP9) {
    // A second thread (with row-mt) at 1920x1080 cost 46 to 58 ms of CPU a
    // frame against 35 for one, and on a busy machine did not even shorten
    // the frame's time; it pays only above that size.
    t.Threads = pixels > 1920 * 1080 ? 2 : 1;
    // Realtime speeds go from 5 to 9; 8 costs three quarters of 7's time for
    // half a dB less on a scrolling desktop, 9 loses another dB.
    t.CpuUsed = 8;
  } else {
    // One core encodes 1920x1080 in about 18 ms; a second thread spins while
    // it waits and costs more CPU than it saves below that.
    t.Threads = pixels > 1920 * 1080 ? 2 : 1;
    // Negative: a fixed speed. A positive value makes VP8 pick its speed from
    // the time each frame took, so quality would follow the machine's load.
    // -6 gives 3 dB more than -12 on a scrolling desktop for about the same
    // time, since most of a desktop frame is skipped as unchanged.
    t.CpuUsed = -6;
  }
  return t;
}

namespace {

class VpxEncoder final : public VideoEncoder {
 public:
  explicit VpxEncoder(const VideoEncoderSettings& s) : settings_(s) {}
  ~VpxEncoder() override {
    if (open_) vpx_codec_destroy(&codec_);
    if (imageAllocated_) vpx_img_free(&image_);
  }
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  // The reason on failure, empty on success.
  std::string open() {
    const bool vp9 = settings_.Codec == VideoCodec::VP9;
    vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    if (vpx_codec_enc_config_default(iface, &config_, 0) != VPX_CODEC_OK) {
      return "libvpx has no default configuration";
    }
    const VpxTuning tuning = vpxTuningFor(settings_.Codec, settings_.Width, settings_.Height);
    config_.g_w = static_cast<unsigned>(settings_.Width);
    config_.g_h = static_cast<unsigned>(settings_.Height);
    config_.g_timebase = {1, kTimebase};
    config_.g_threads = static_cast<unsigned>(tuning.Threads);
    config_.g_pass = VPX_RC_ONE_PASS;
    config_.g_lag_in_frames = 0;  // every frame comes out of the call that took it
    config_.g_error_resilient = vp9 ? 0 : VPX_ERROR_RESILIENT_DEFAULT;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = settings_.BitrateKbps;
    config_.rc_min_quantizer = 2;
    config_.rc_max_quantizer = 52;
    config_.rc_undershoot_pct = 100;
    config_.rc_overshoot_pct = 15;
    config_.rc_buf_initial_sz = 500;
    config_.rc_buf_optimal_sz = 600;
    config_.rc_buf_sz = 1000;
    config_.rc_dropframe_thresh = 0;  // a dropped frame would leave stale text on screen
    config_.rc_resize_allowed = 0;
    // Keyframes when asked for (a controller joins or reports loss), never on
    // a timer: a screen's keyframe is large and the receivers say when they
    // need one.
    config_.kf_mode = VPX_KF_DISABLED;

    if (vpx_codec_enc_init(&codec_, iface, &config_, 0) != VPX_CODEC_OK) {
      return std::string("libvpx refused the settings: ") + errorText(&codec_);
    }
    open_ = true;

    bool ok = vpx_codec_control(&codec_, VP8E_SET_CPUUSED, tuning.CpuUsed) == VPX_CODEC_OK;
    if (vp9) {
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN) == VPX_CODEC_OK;
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_ROW_MT, 1u) == VPX_CODEC_OK;
      // Tile columns are a log2; a tile is at least 256 pixels wide.
      const int tiles = tuning.Threads > 1 && settings_.Width >= 512 ? 1 : 0;
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_TILE_COLUMNS, tiles) == VPX_CODEC_OK;
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_AQ_MODE, 3u) == VPX_CODEC_OK;  // cyclic refresh
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK;
      ok = ok && vpx_codec_control(&codec_, VP9E_SET_FRAME_PARALLEL_DECODING, 0u) == VPX_CODEC_OK;
    } else {
      ok = ok && vpx_codec_control(&codec_, VP8E_SET_SCREEN_CONTENT_MODE, 1u) == VPX_CODEC_OK;
      ok = ok && vpx_codec_control(&codec_, VP8E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK;
      // Skips blocks that did not change: most of a desktop, most of the time.
      ok = ok && vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 1u) == VPX_CODEC_OK;
      const int partitions = tuning.Threads > 1 ? VP8_TWO_TOKENPARTITION : VP8_ONE_TOKENPARTITION;
      ok = ok && vpx_codec_control(&codec_, VP8E_SET_TOKEN_PARTITIONS, partitions) == VPX_CODEC_OK;
    }
    if (!ok) return std::string("libvpx refused a control: ") + errorText(&codec_);

    if (vpx_img_alloc(&image_, VPX_IMG_FMT_I420, config_.g_w, config_.g_h, 32) == nullptr) {
      return "no memory for the picture";
    }
    imageAllocated_ = true;
    return {};
  }

  VideoCodec codec() const override { return settings_.Codec; }
  int width() const override { return settings_.Width; }
  int height() const override { return settings_.Height; }

  bool encode(const platform::RGBAImage& picture, std::chrono::microseconds pts, bool forceKeyframe,
              EncodedVideoFrame& out) override {
    out.Data.clear();
    out.Keyframe = false;
    if (picture.width() != settings_.Width || picture.height() != settings_.Height) return false;
    const I420Planes planes{image_.planes[VPX_PLANE_Y], image_.planes[VPX_PLANE_U], image_.planes[VPX_PLANE_V],
                            image_.stride[VPX_PLANE_Y], image_.stride[VPX_PLANE_U], image_.stride[VPX_PLANE_V]};
    if (!settings_.TrackChanges || settings_.Codec != VideoCodec::VP8) {
      if (!convertToI420(picture, settings_.Width, settings_.Height, planes)) return false;
    } else if (!convertChanges(picture, planes, forceKeyframe)) {
      return false;
    }

    // libvpx wants strictly rising times. Seconds and the rest apart, so that
    // a clock counted from boot cannot overflow.
    const int64_t us = pts.count();
    vpx_codec_pts_t ticks = us / 1000000 * kTimebase + us % 1000000 * kTimebase / 1000000;
    if (started_ && ticks <= lastTicks_) ticks = lastTicks_ + 1;
    started_ = true;
    lastTicks_ = ticks;
    // The frame's nominal length; libvpx also measures the frame rate from
    // the capture times, so frames further apart get a larger share.
    const unsigned long duration = static_cast<unsigned long>(kTimebase / settings_.FPS);
    const vpx_enc_frame_flags_t flags = forceKeyframe ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec_, &image_, ticks, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      return false;
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.Data.insert(out.Data.end(), bytes, bytes + pkt->data.frame.sz);
      if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) out.Keyframe = true;
    }
    return true;
  }

  void setBitrate(uint32_t kbps) override {
    if (kbps == 0 || kbps == config_.rc_target_bitrate) return;
    config_.rc_target_bitrate = kbps;
    vpx_codec_enc_config_set(&codec_, &config_);
  }

  void setFrameRate(int fps) override {
    if (fps > 0) settings_.FPS = fps;
  }

 private:
  static const char* errorText(vpx_codec_ctx_t* ctx) {
    const char* detail = vpx_codec_error_detail(ctx);
    return detail ? detail : vpx_codec_error(ctx);
  }

  // VP8 only: compares the picture with the last one by macroblock, converts
  // only the blocks that changed, and tells libvpx to code only the blocks
  // that changed in the last kRefineFrames frames (the rest are skipped as
  // they are, with no search). On a desktop that is most of the screen.
  bool convertChanges(const platform::RGBAImage& picture, const I420Planes& planes, bool keyframe) {
    const int w = settings_.Width, h = settings_.Height;
    const int cols = (w + kBlock - 1) / kBlock, rows = (h + kBlock - 1) / kBlock;
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    const bool whole = keyframe || previous_.empty() || picture.Order != previousOrder_;
    if (whole) {
      if (!convertToI420(picture, w, h, planes)) return false;
      previous_.resize(rowBytes * static_cast<size_t>(h));
      for (int y = 0; y < h; ++y)
        std::memcpy(previous_.data() + rowBytes * y, picture.pixels() + picture.Stride * y, rowBytes);
      previousOrder_ = picture.Order;
      age_.assign(static_cast<size_t>(cols) * rows, kRefineFrames);
      active_.assign(age_.size(), 1);
      return setActiveMap(false, rows, cols);
    }
    // convertToI420's own bounds, checked once for the row reads below.
    if (picture.Stride < 0 || static_cast<uint64_t>(picture.Stride) < rowBytes || picture.pixels() == nullptr ||
        picture.pixelBytes() < static_cast<uint64_t>(h - 1) * static_cast<uint64_t>(picture.Stride) + rowBytes) {
      return false;
    }
    changed_.assign(static_cast<size_t>(cols), 0);
    bool allActive = true;
    for (int r = 0; r < rows; ++r) {
      std::fill(changed_.begin(), changed_.end(), 0);
      const int y0 = r * kBlock, y1 = std::min(h, y0 + kBlock);
      bool rowChanged = false;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* now = picture.pixels() + picture.Stride * y;
        uint8_t* before = previous_.data() + rowBytes * y;
        if (std::memcmp(now, before, rowBytes) == 0) continue;
        for (int c = 0; c < cols; ++c) {
          if (changed_[c]) continue;
          const size_t at = static_cast<size_t>(c) * kBlock * 4;
          const size_t n = std::min(rowBytes - at, size_t{kBlock} * 4);
          if (std::memcmp(now + at, before + at, n) != 0) changed_[c] = 1;
        }
        std::memcpy(before, now, rowBytes);
        rowChanged = true;
      }
      for (int c = 0; c < cols;) {
        if (!rowChanged || !changed_[c]) {
          ++c;
          continue;
        }
        int end = c;
        while (end < cols && changed_[end]) ++end;
        const int x0 = c * kBlock, x1 = std::min(w, end * kBlock);
        if (!convertAreaToI420(picture, x0, y0, x1 - x0, y1 - y0, planes)) return false;
        c = end;
      }
      for (int c = 0; c < cols; ++c) {
        uint8_t& age = age_[static_cast<size_t>(r) * cols + c];
        if (rowChanged && changed_[c]) {
          age = kRefineFrames;
        } else if (age > 0) {
          --age;
        }
        const uint8_t on = age > 0 ? 1 : 0;
        active_[static_cast<size_t>(r) * cols + c] = on;
        allActive = allActive && on;
      }
    }
    return setActiveMap(!allActive, rows, cols);
  }

  bool setActiveMap(bool on, int rows, int cols) {
    if (!on && !mapOn_) return true;
    vpx_active_map_t map{on ? active_.data() : nullptr, static_cast<unsigned>(rows), static_cast<unsigned>(cols)};
    if (vpx_codec_control(&codec_, VP8E_SET_ACTIVEMAP, &map) != VPX_CODEC_OK) return false;
    mapOn_ = on;
    return true;
  }

  VideoEncoderSettings settings_;
  std::vector<uint8_t> previous_;  // the last picture's rows, packed
  platform::PixelOrder previousOrder_ = platform::PixelOrder::RGBA;
  std::vector<uint8_t> changed_;  // this block row's columns
  std::vector<uint8_t> age_;      // frames each block stays coded
  std::vector<unsigned char> active_;
  bool mapOn_ = false;
  vpx_codec_enc_cfg_t config_{};
  vpx_codec_ctx_t codec_{};
  vpx_image_t image_{};
  bool open_ = false;
  bool imageAllocated_ = false;
  bool started_ = false;
  vpx_codec_pts_t lastTicks_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> makeVpxEncoder(const VideoEncoderSettings& settings) {
  const std::string_view name = videoCodecName(settings.Codec);
  std::string why;
  if (settings.Width <= 0 || settings.Height <= 0 || settings.Width > kMaxDimension ||
      settings.Height > kMaxDimension) {
    why = "the size " + std::to_string(settings.Width) + "x" + std::to_string(settings.Height) + " is out of range";
  } else if (settings.FPS <= 0 || settings.FPS > kTimebase) {
    why = "the frame rate " + std::to_string(settings.FPS) + " is out of range";
  } else if (settings.BitrateKbps == 0) {
    why = "the bitrate is zero";
  } else {
    auto enc = std::make_unique<VpxEncoder>(settings);
    why = enc->open();
    if (why.empty()) return enc;
  }
  // Once per reason: a caller may ask again on every tick.
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::string text = "video: no " + std::string(name) + " encoder: " + why;
  {
    std::lock_guard lock(mutex);
    if (!logged.insert(text).second) return nullptr;
  }
  log::line(text);
  return nullptr;
}

}  // namespace farlook::host
