// Nearest-neighbour narrowing of a frame. The sampling positions are the
// truncating integer ones (x * w / maxWidth, y * h / newHeight); the columns are
// worked out once per call into a table, so the inner loop is a gather of 4-byte
// copies along one source row.
#include "host/scale.h"

#include <cstring>
#include <vector>

namespace farlook::host {

using platform::RGBAImage;

namespace {

// The new height is computed as h * (maxWidth / w) in doubles, in that order:
// h * maxWidth / w can come out one row taller when the rounded quotient falls
// just below the exact one (1280x720 at 896 gives 503, not 504).
int64_t narrowedHeight(int64_t w, int64_t h, int64_t maxWidth) {
  const double quotient = static_cast<double>(maxWidth) / static_cast<double>(w);
  return static_cast<int64_t>(static_cast<double>(h) * quotient);
}

// True when every row the sampling may read lies inside the pixel bytes.
bool coversRows(const RGBAImage& img, int64_t w, int64_t h) {
  if (img.Stride < 0) return false;
  const auto size = static_cast<int64_t>(img.Pixels.size());
  return (h - 1) * img.Stride + w * 4 <= size;
}

}  // namespace

std::shared_ptr<const RGBAImage> scaleDown(std::shared_ptr<const RGBAImage> src, int64_t maxWidth) {
  if (!src) return src;
  const int64_t w = src->width();
  const int64_t h = src->height();
  // Fits already, or nothing to sample. A negative maximum width has no
  // meaningful narrowed image, so the frame goes through unchanged.
  if (maxWidth >= w || w <= 0 || h <= 0 || maxWidth < 0) return src;
  // An image whose bytes do not cover its own bounds cannot be sampled safely.
  if (!coversRows(*src, w, h)) return src;

  const int64_t newHeight = narrowedHeight(w, h, maxWidth);

  auto out = std::make_shared<RGBAImage>();
  out->Bounds = {{0, 0}, {maxWidth, newHeight}};
  out->Stride = maxWidth * 4;
  out->Order = src->Order;
  // Every byte is written by the loop below, so no zero-fill first.
  out->Pixels.resize(static_cast<size_t>(maxWidth * newHeight * 4));
  if (newHeight <= 0 || maxWidth == 0) return out;

  std::vector<size_t> columns(static_cast<size_t>(maxWidth));
  for (int64_t x = 0; x < maxWidth; ++x) {
    columns[static_cast<size_t>(x)] = static_cast<size_t>((x * w) / maxWidth * 4);
  }

  const uint8_t* const srcBase = src->Pixels.data();
  uint8_t* const dstBase = out->Pixels.data();
  const size_t* const cols = columns.data();
  const size_t width = static_cast<size_t>(maxWidth);
  for (int64_t y = 0; y < newHeight; ++y) {
    const int64_t sy = (y * h) / newHeight;
    const uint8_t* const srow = srcBase + sy * src->Stride;
    uint8_t* const drow = dstBase + y * out->Stride;
    for (size_t x = 0; x < width; ++x) {
      std::memcpy(drow + x * 4, srow + cols[x], 4);
    }
  }
  return out;
}

}  // namespace farlook::host
