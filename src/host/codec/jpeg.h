#pragma once
// JPEG encoding of frames through libjpeg-turbo. One encoder keeps one
// compressor and one output buffer for its whole life, so a stream of frames
// allocates nothing here once the buffer has grown to the largest frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/desktop.h"

namespace farlook::host {

// Images this many pixels wide or high, or more, are refused.
inline constexpr int64_t kJpegMaxDimension = 65536;

// The quality number limited to 1..100.
int clampJpegQuality(int64_t quality);

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes the image (RGBA or BGRX per its Order, rows Stride bytes apart)
  // as one baseline JPEG file: no JFIF or other APPn segment, 4:2:0, the
  // standard tables scaled by the clamped quality. On failure returns false
  // and bytes() is empty; the encoder stays usable.
  bool encode(const platform::RGBAImage& image, int64_t quality);

  // The file of the last successful encode; valid until the next encode.
  std::span<const uint8_t> bytes() const;
  // Storage held by the output buffer; it only grows.
  size_t capacity() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace farlook::host
