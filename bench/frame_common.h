#pragma once
// Shared pieces of the frame-path benchmarks: the desktop fixture, the plain
// libjpeg encode that the frame path is compared with, and the plain-kind
// reference steps (a per-pixel scale with divisions, a separate byte swap).
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "platform/desktop.h"

namespace farlook::bench {

using platform::PixelBuffer;
using platform::PixelOrder;
using platform::RGBAImage;

inline constexpr int64_t kFixtureWidth = 1920;
inline constexpr int64_t kFixtureHeight = 1080;
inline constexpr int64_t kMaxWidth = 1280;
inline constexpr int kQuality = 62;

// The desktop picture as RGBA; empty when the file is missing.
inline RGBAImage loadFixture() {
  RGBAImage img;
  std::ifstream in(std::string(FARLOOK_FIXTURE_DIR) + "/desktop-1920x1080.rgba", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != static_cast<size_t>(kFixtureWidth * kFixtureHeight * 4)) return img;
  img.Pixels.assign(bytes.begin(), bytes.end());
  img.Stride = kFixtureWidth * 4;
  img.Bounds = {{0, 0}, {kFixtureWidth, kFixtureHeight}};
  img.Order = PixelOrder::RGBA;
  return img;
}

// The same picture in the order an X11 or GDI capture hands it over.
inline RGBAImage toBGRX(const RGBAImage& rgba) {
  RGBAImage out = rgba;
  out.Order = PixelOrder::BGRX;
  for (size_t i = 0; i + 3 < out.Pixels.size(); i += 4) {
    std::swap(out.Pixels[i], out.Pixels[i + 2]);
    out.Pixels[i + 3] = 0;
  }
  return out;
}

// libjpeg-turbo on its own, with the settings of the frame encoder, into a
// buffer kept from call to call. Uses libjpeg's default error handling.
class BareEncoder {
 public:
  BareEncoder() {
    cinfo_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&cinfo_);
    capacity_ = 8u << 20;
    buffer_ = static_cast<unsigned char*>(std::malloc(capacity_));
  }
  ~BareEncoder() {
    jpeg_destroy_compress(&cinfo_);
    std::free(buffer_);
  }
  BareEncoder(const BareEncoder&) = delete;
  BareEncoder& operator=(const BareEncoder&) = delete;

  // Returns the size of the file.
  size_t encode(const RGBAImage& img, J_COLOR_SPACE space, int quality) {
    unsigned long size = capacity_;
    jpeg_mem_dest(&cinfo_, &buffer_, &size);
    cinfo_.image_width = static_cast<JDIMENSION>(img.width());
    cinfo_.image_height = static_cast<JDIMENSION>(img.height());
    cinfo_.input_components = 4;
    cinfo_.in_color_space = space;
    jpeg_set_defaults(&cinfo_);
    cinfo_.write_JFIF_header = FALSE;
    jpeg_set_quality(&cinfo_, quality, TRUE);
    rows_.resize(static_cast<size_t>(img.height()));
    auto* base = const_cast<uint8_t*>(img.Pixels.data());
    for (size_t y = 0; y < rows_.size(); ++y) rows_[y] = base + y * static_cast<size_t>(img.Stride);
    jpeg_start_compress(&cinfo_, TRUE);
    while (cinfo_.next_scanline < cinfo_.image_height) {
      jpeg_write_scanlines(&cinfo_, rows_.data() + cinfo_.next_scanline, cinfo_.image_height - cinfo_.next_scanline);
    }
    jpeg_finish_compress(&cinfo_);
    if (buffer_ != nullptr && size > capacity_) capacity_ = size;
    return size;
  }

  const unsigned char* data() const { return buffer_; }

 private:
  jpeg_compress_struct cinfo_{};
  jpeg_error_mgr err_{};
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
  std::vector<JSAMPROW> rows_;
};

// The plain kind of narrowing: both source coordinates worked out with a
// division for every destination pixel, bytes copied one by one.
inline RGBAImage referenceScale(const RGBAImage& src, int64_t maxWidth) {
  const int64_t w = src.width(), h = src.height();
  const auto nh = static_cast<int64_t>(static_cast<double>(h) *
                                       (static_cast<double>(maxWidth) / static_cast<double>(w)));
  RGBAImage out;
  out.Bounds = {{0, 0}, {maxWidth, nh}};
  out.Stride = maxWidth * 4;
  out.Order = src.Order;
  out.Pixels.assign(static_cast<size_t>(maxWidth * nh * 4), 0);
  for (int64_t y = 0; y < nh; ++y) {
    for (int64_t x = 0; x < maxWidth; ++x) {
      const int64_t sx = (x * w) / maxWidth;
      const int64_t sy = (y * h) / nh;
      const uint8_t* s = src.Pixels.data() + sy * src.Stride + sx * 4;
      uint8_t* d = out.Pixels.data() + y * out.Stride + x * 4;
      for (int k = 0; k < 4; ++k) d[k] = s[k];
    }
  }
  return out;
}

// The separate conversion pass of a capture that hands over RGBA: swap blue
// and red and set alpha, over every pixel.
inline void swapToRGBA(const RGBAImage& bgrx, RGBAImage& out) {
  out.Bounds = bgrx.Bounds;
  out.Stride = bgrx.Stride;
  out.Order = PixelOrder::RGBA;
  out.Pixels.resize(bgrx.Pixels.size());
  const uint8_t* s = bgrx.Pixels.data();
  uint8_t* d = out.Pixels.data();
  for (size_t i = 0; i + 3 < bgrx.Pixels.size(); i += 4) {
    d[i] = s[i + 2];
    d[i + 1] = s[i + 1];
    d[i + 2] = s[i];
    d[i + 3] = 255;
  }
}

}  // namespace farlook::bench
