// Compositing the pointer into a captured picture, shared by every platform.
#include <algorithm>
#include <cstring>

#include "platform/desktop.h"

namespace farlook::platform {

// Blends the pointer over image in place, image being the screen of
// screenW x screenH narrowed (or not) the way scaleDown narrows: each pixel
// takes the pointer pixel over the screen pixel it was sampled from.
void drawCursorOver(RGBAImage& image, const CursorImage& cursor, int64_t screenW, int64_t screenH) {
  const int64_t w = image.width(), h = image.height();
  if (w <= 0 || h <= 0 || screenW <= 0 || screenH <= 0) return;
  if (!cursor.Pixels || cursor.Width <= 0 || cursor.Height <= 0 ||
      cursor.Pixels->size() < static_cast<size_t>(cursor.Width * cursor.Height))
    return;
  const int r = image.Order == PixelOrder::RGBA ? 0 : 2, b = 2 - r, g = 1;
  const int64_t left = cursor.Position.X - cursor.Hotspot.X, top = cursor.Position.Y - cursor.Hotspot.Y;
  // The narrowed rows and columns whose screen pixel lies under the pointer.
  auto firstAt = [](int64_t screenPos, int64_t size, int64_t screenSize) {
    return std::clamp<int64_t>((screenPos * size + screenSize - 1) / screenSize, 0, size);
  };
  const int64_t x0 = left < 0 ? 0 : firstAt(left, w, screenW),
                x1 = firstAt(std::max<int64_t>(0, left + cursor.Width), w, screenW);
  const int64_t y0 = top < 0 ? 0 : firstAt(top, h, screenH),
                y1 = firstAt(std::max<int64_t>(0, top + cursor.Height), h, screenH);
  uint8_t* base = image.Pixels.data();
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t cy = y * screenH / h - top;
    if (cy < 0 || cy >= cursor.Height) continue;
    const uint32_t* row = cursor.Pixels->data() + cy * cursor.Width;
    uint8_t* dst = base + y * image.Stride;
    for (int64_t x = x0; x < x1; ++x) {
      const int64_t cx = x * screenW / w - left;
      if (cx < 0 || cx >= cursor.Width) continue;
      const uint32_t argb = row[cx];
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
}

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
  drawCursorOver(out, cursor, w, h);
  return out;
}

}  // namespace farlook::platform
