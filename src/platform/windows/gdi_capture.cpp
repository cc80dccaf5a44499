#include "platform/windows/gdi_capture.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "platform/pixels.h"
#include "platform/windows/scope_guard.h"

namespace farlook::platform::windows {

static_assert(std::endian::native == std::endian::little, "the bitmap header is little-endian");

namespace {

// GetSystemMetrics returns an int: only the low half of the result word is the
// value, the upper half of the register is not defined by the procedure.
int64_t intResult(Word w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }

// area: a part of the virtual screen (the screen's device context has the
// primary monitor's top-left corner at 0, 0); null: the primary monitor.
std::optional<RGBAImage> capture(const ProcTable& p, PixelOrder order, const Rectangle* area = nullptr) {
  int64_t x = 0, y = 0, w = 0, h = 0;
  if (area != nullptr) {
    x = area->Min.X;
    y = area->Min.Y;
    w = area->Max.X - area->Min.X;
    h = area->Max.Y - area->Min.Y;
    // Coordinates and sizes are ints to GDI.
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
    if (x < -kMost || y < -kMost || w > kMost || h > kMost || x + w > kMost || y + h > kMost) return std::nullopt;
  } else {
    const ScreenSize size = screenSize(p);
    w = size.Width;
    h = size.Height;
  }
  if (w <= 0 || h <= 0) return std::nullopt;

  const Word screen = p.GetDC(0);
  if (screen == 0) return std::nullopt;
  const ScopeGuard releaseScreen([&] { p.ReleaseDC(0, screen); });

  const Word memory = p.CreateCompatibleDC(screen);
  if (memory == 0) return std::nullopt;
  const ScopeGuard deleteMemory([&] { p.DeleteDC(memory); });

  const Word bitmap = p.CreateCompatibleBitmap(screen, word(w), word(h));
  if (bitmap == 0) return std::nullopt;
  const ScopeGuard deleteBitmap([&] { p.DeleteObject(bitmap); });

  const Word previous = p.SelectObject(memory, bitmap);
  const ScopeGuard putBack([&] { p.SelectObject(memory, previous); });

  p.BitBlt(memory, 0, 0, word(w), word(h), screen, word(x), word(y), kSrcCopy);

  bitmapInfoHeader header{};
  header.BiSize = sizeof(bitmapInfoHeader);
  header.BiWidth = static_cast<int32_t>(w);
  header.BiHeight = static_cast<int32_t>(-h);  // negative: rows top to bottom
  header.BiPlanes = 1;
  header.BiBitCount = 32;
  header.BiCompression = kBiRgb;

  const int64_t stride = w * 4;
  // Two 31-bit sizes can ask for more than any address space holds.
  if (h > std::numeric_limits<std::ptrdiff_t>::max() / stride) return std::nullopt;
  RGBAImage img;
  try {
    // PixelBuffer leaves new bytes uninitialised; rows GetDIBits does not
    // fill must come out black, so the zeros are written explicitly.
    img.Pixels.assign(static_cast<size_t>(stride * h), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }

  p.GetDIBits(memory, bitmap, 0, word(h), reinterpret_cast<Word>(img.Pixels.data()), reinterpret_cast<Word>(&header),
              kDibRgbColors);

  if (order == PixelOrder::RGBA) bgrxToRGBA(img.Pixels.data(), img.Pixels.size());
  img.Stride = stride;
  img.Bounds = {{0, 0}, {w, h}};
  img.Order = order;
  return img;
}

}  // namespace

ScreenSize screenSize(const ProcTable& p) {
  const int64_t w = intResult(p.GetSystemMetrics(kSmCxScreen));
  const int64_t h = intResult(p.GetSystemMetrics(kSmCyScreen));
  return {w, h};
}

std::optional<RGBAImage> captureScreen(const ProcTable& procs) { return capture(procs, PixelOrder::RGBA); }

std::optional<RGBAImage> captureFrame(const ProcTable& procs) { return capture(procs, PixelOrder::BGRX); }

std::optional<RGBAImage> captureArea(const ProcTable& procs, const Rectangle& area) {
  return capture(procs, PixelOrder::BGRX, &area);
}

void bgrxToRGBA(uint8_t* pixels, size_t size) { platform::bgrxToRGBA(pixels, pixels, size / 4); }

}  // namespace farlook::platform::windows
