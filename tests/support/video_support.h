#pragma once
// Video test pieces: a scrolling scene made from the desktop fixture, libvpx's
// decoder, and luma PSNR of a decoded picture against the captured one.
// Needs FARLOOK_FIXTURE_DIR and libvpx (the target links farlook_vpx).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "host/codec/scale.h"
#include "host/codec/video_encoder.h"
#include "platform/desktop.h"
#include "support/desktop_fixture.h"

namespace farlook::testsupport {

// The fixture desktop at width x height (narrowed as the frame path narrows
// it, then cropped) with one "window" in the middle whose content scrolls up
// by Step rows a frame, wrapping round; the rest of the screen stays still.
class ScrollingScene {
 public:
  ScrollingScene(int width, int height, int step) : step_(step) {
    auto full = std::make_shared<const platform::RGBAImage>(fixtureDesktop());
    if (full->Pixels.empty()) return;
    auto narrowed = host::scaleDown(full, width);
    base_.Bounds = {{0, 0}, {width, height}};
    base_.Stride = int64_t{width} * 4;
    base_.Order = platform::PixelOrder::RGBA;
    base_.Pixels.resize(static_cast<size_t>(base_.Stride * height));
    const int64_t rows = std::min<int64_t>(height, narrowed->height());
    const int64_t cols = std::min<int64_t>(width, narrowed->width());
    std::fill(base_.Pixels.begin(), base_.Pixels.end(), uint8_t{0x40});
    for (int64_t y = 0; y < rows; ++y) {
      std::memcpy(base_.Pixels.data() + y * base_.Stride, narrowed->pixels() + y * narrowed->Stride,
                  static_cast<size_t>(cols * 4));
    }
    x0_ = width / 4;
    x1_ = width - width / 4;
    y0_ = height / 6;
    y1_ = height - height / 6;
  }

  bool ok() const { return !base_.Pixels.empty(); }

  // Frame n of the scene, RGBA, rows packed.
  platform::RGBAImage frame(int n) const {
    platform::RGBAImage img = base_;
    const int64_t h = y1_ - y0_;
    const int64_t shift = (int64_t{n} * step_) % h;
    const size_t bytes = static_cast<size_t>((x1_ - x0_) * 4);
    for (int64_t y = y0_; y < y1_; ++y) {
      const int64_t from = y0_ + (y - y0_ + shift) % h;
      std::memcpy(img.Pixels.data() + y * img.Stride + x0_ * 4, base_.Pixels.data() + from * base_.Stride + x0_ * 4,
                  bytes);
    }
    return img;
  }

 private:
  platform::RGBAImage base_;
  int step_ = 0;
  int64_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
};

// One decoded picture, planes packed.
struct DecodedVideo {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Y, U, V;
};

class VpxDecoder {
 public:
  explicit VpxDecoder(host::VideoCodec codec) {
    vpx_codec_iface_t* iface = codec == host::VideoCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    ok_ = vpx_codec_dec_init(&ctx_, iface, &cfg, 0) == VPX_CODEC_OK;
  }
  ~VpxDecoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  // Decodes one frame; false when libvpx refuses it or shows nothing.
  bool decode(std::span<const uint8_t> frame, DecodedVideo& out) {
    if (!ok_ || frame.empty()) return false;
    if (vpx_codec_decode(&ctx_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0) != VPX_CODEC_OK) {
      return false;
    }
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter);
    if (img == nullptr || img->fmt != VPX_IMG_FMT_I420) return false;
    out.Width = static_cast<int>(img->d_w);
    out.Height = static_cast<int>(img->d_h);
    const int cw = (out.Width + 1) / 2, ch = (out.Height + 1) / 2;
    auto copy = [&](int plane, int w, int h, std::vector<uint8_t>& dst) {
      dst.resize(static_cast<size_t>(w) * h);
      for (int y = 0; y < h; ++y) {
        std::memcpy(dst.data() + static_cast<size_t>(y) * w,
                    img->planes[plane] + static_cast<ptrdiff_t>(y) * img->stride[plane], static_cast<size_t>(w));
      }
    };
    copy(VPX_PLANE_Y, out.Width, out.Height, out.Y);
    copy(VPX_PLANE_U, cw, ch, out.U);
    copy(VPX_PLANE_V, cw, ch, out.V);
    return true;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

// Whether the bitstream itself says "keyframe" (not the encoder's flag).
inline bool bitstreamIsKeyframe(host::VideoCodec codec, std::span<const uint8_t> frame) {
  vpx_codec_stream_info_t si{};
  si.sz = sizeof(si);
  vpx_codec_iface_t* iface = codec == host::VideoCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  if (vpx_codec_peek_stream_info(iface, frame.data(), static_cast<unsigned>(frame.size()), &si) != VPX_CODEC_OK) {
    return false;
  }
  return si.is_kf != 0;
}

// Full-range BT.601 luma, as a screen shows it, of a 4-byte picture.
inline std::vector<double> pictureLuma(const platform::RGBAImage& img) {
  const bool bgr = img.Order == platform::PixelOrder::BGRX;
  const int64_t w = img.width(), h = img.height();
  std::vector<double> out(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = img.pixels() + y * img.Stride;
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      const double r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
      out[static_cast<size_t>(y * w + x)] = 0.299 * r + 0.587 * g + 0.114 * b;
    }
  }
  return out;
}

// The same from packed RGB (a decoded JPEG).
inline std::vector<double> rgbLuma(std::span<const uint8_t> rgb) {
  std::vector<double> out(rgb.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
  }
  return out;
}

// The same from a limited-range Y plane (a decoded video picture).
inline std::vector<double> videoLuma(std::span<const uint8_t> y) {
  std::vector<double> out(y.size());
  for (size_t i = 0; i < y.size(); ++i) out[i] = (y[i] - 16.0) * 255.0 / 219.0;
  return out;
}

// PSNR in dB, peak 255; 99 for identical pictures, 0 for different sizes.
inline double psnr(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

}  // namespace farlook::testsupport
