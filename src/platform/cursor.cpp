// Compositing the pointer into a captured picture, shared by every platform.
#include <algorithm>
#include <cstring>

#include "platform/desktop.h"

namespace farlook::platform {

RGBAImage withCursor(const RGBAImage& image, const CursorImage& cursor) {
  RGBAImage out;
  out.Bounds = image.Bounds;
  out.Order = image.Order;
  out.Stride = image.width() * 4;
  const int64_t w = image.width(), h = image.height();
  out.Pixels.resize(static_cast<size_t>(std::max<int64_t>(w, 0) * std::max<int64_t>(h, 0) * 4));
  const uint8_t* src = image.pixels();
  for (int64_t y = 0; y < h && src != nullptr; ++y)
    std::memcpy(out.Pixels.data() + y * out.Stride, src + y * image.Stride, static_cast<size_t>(out.Stride));
  if (!cursor.Pixels || cursor.Pixels->size() < static_cast<size_t>(cursor.Width * cursor.Height)) return out;

  // Byte offsets of red, green and blue in a pixel of this order.
  const int r = image.Order == PixelOrder::RGBA ? 0 : 2, b = 2 - r, g = 1;
  const int64_t left = cursor.Position.X - cursor.Hotspot.X, top = cursor.Position.Y - cursor.Hotspot.Y;
  const int64_t x0 = std::max<int64_t>(0, left), x1 = std::min<int64_t>(w, left + cursor.Width);
  const int64_t y0 = std::max<int64_t>(0, top), y1 = std::min<int64_t>(h, top + cursor.Height);
  for (int64_t y = y0; y < y1; ++y) {
    const uint32_t* row = cursor.Pixels->data() + (y - top) * cursor.Width;
    uint8_t* dst = out.Pixels.data() + y * out.Stride;
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t argb = row[x - left];
      const uint32_t a = argb >> 24;
      if (a == 0 && (argb & 0xFFFFFF) == 0) continue;
      uint8_t* p = dst + x * 4;
      // Premultiplied: source plus what the pointer lets through.
      auto over = [&](int at, uint32_t s) {
        p[at] = static_cast<uint8_t>(std::min<uint32_t>(255, s + (p[at] * (255 - a) + 127) / 255));
      };
      over(r, (argb >> 16) & 0xFF);
      over(g, (argb >> 8) & 0xFF);
      over(b, argb & 0xFF);
    }
  }
  return out;
}

}  // namespace farlook::platform
