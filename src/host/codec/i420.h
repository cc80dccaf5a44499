#pragma once
// RGBA / BGRX pictures to I420 for the video encoders: BT.601 in the limited
// ("studio") range, which is what VP8 and VP9 decoders assume when a stream
// says nothing about its colours. Chroma is the mean of each 2x2 block; an odd
// last column or row stands in for its missing neighbour.
#include <cstdint>

#include "platform/desktop.h"

namespace farlook::host {

struct I420Planes {
  uint8_t* Y = nullptr;
  uint8_t* U = nullptr;
  uint8_t* V = nullptr;
  int64_t StrideY = 0;
  int64_t StrideU = 0;
  int64_t StrideV = 0;
};

// Converts the top-left width x height of the picture (4 bytes a pixel in its
// Order, rows Stride bytes apart). The planes hold width x height luma and
// ceil(width/2) x ceil(height/2) of each chroma. Returns false, writing
// nothing, when the picture's bytes do not cover that area.
bool convertToI420(const platform::RGBAImage& picture, int width, int height, const I420Planes& out);

// Converts only the area of width x height at (x, y), both even, into the
// same place of planes that hold the whole picture; an area that ends at the
// picture's odd last column or row is treated as the whole conversion treats
// it. Returns false, writing nothing, when the area is not inside the picture.
bool convertAreaToI420(const platform::RGBAImage& picture, int x, int y, int width, int height, const I420Planes& out);

}  // namespace farlook::host
