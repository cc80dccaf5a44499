#pragma once
// Screen capture of the primary monitor through GDI, written against the
// procedure table so that the sequence and its releases run anywhere.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/desktop.h"
#include "platform/windows/procs.h"

namespace farlook::platform::windows {

// BITMAPINFOHEADER as Windows lays it out: 40 bytes, little-endian, no gaps.
struct bitmapInfoHeader {
  uint32_t BiSize = 0;
  int32_t BiWidth = 0;
  int32_t BiHeight = 0;
  uint16_t BiPlanes = 0;
  uint16_t BiBitCount = 0;
  uint32_t BiCompression = 0;
  uint32_t BiSizeImage = 0;
  int32_t BiXPelsPerMeter = 0;
  int32_t BiYPelsPerMeter = 0;
  uint32_t BiClrUsed = 0;
  uint32_t BiClrImportant = 0;
};
static_assert(sizeof(bitmapInfoHeader) == 40);
static_assert(offsetof(bitmapInfoHeader, BiSize) == 0);
static_assert(offsetof(bitmapInfoHeader, BiWidth) == 4);
static_assert(offsetof(bitmapInfoHeader, BiHeight) == 8);
static_assert(offsetof(bitmapInfoHeader, BiPlanes) == 12);
static_assert(offsetof(bitmapInfoHeader, BiBitCount) == 14);
static_assert(offsetof(bitmapInfoHeader, BiCompression) == 16);
static_assert(offsetof(bitmapInfoHeader, BiSizeImage) == 20);
static_assert(offsetof(bitmapInfoHeader, BiXPelsPerMeter) == 24);
static_assert(offsetof(bitmapInfoHeader, BiYPelsPerMeter) == 28);
static_assert(offsetof(bitmapInfoHeader, BiClrUsed) == 32);
static_assert(offsetof(bitmapInfoHeader, BiClrImportant) == 36);

inline constexpr Word kSmCxScreen = 0;
inline constexpr Word kSmCyScreen = 1;
inline constexpr Word kSrcCopy = 0x00CC0020;
inline constexpr Word kDibRgbColors = 0;
inline constexpr uint32_t kBiRgb = 0;

// GetSystemMetrics(SM_CXSCREEN), then GetSystemMetrics(SM_CYSCREEN); no cache.
ScreenSize screenSize(const ProcTable& procs);

// The primary monitor as RGBA with alpha 255, or nothing when a size query or
// the creation of a device context or bitmap fails.
std::optional<RGBAImage> captureScreen(const ProcTable& procs);

// The same capture in the order GDI delivers it (PixelOrder::BGRX), without
// the byte swap: the frame encoder reads that order directly.
std::optional<RGBAImage> captureFrame(const ProcTable& procs);

// captureFrame of a part of the virtual screen, in the coordinates of
// Monitor::Bounds (another monitor, or the rectangle around several):
// BitBlt from the screen's device context at the area's corner.
std::optional<RGBAImage> captureArea(const ProcTable& procs, const Rectangle& area);

// In place: blue, green, red, x becomes red, green, blue, 255 for every
// whole 4-byte group of the first size bytes.
void bgrxToRGBA(uint8_t* pixels, size_t size);

}  // namespace farlook::platform::windows
