#pragma once
// The platform seam: Windows-shaped primitives that capture and injection are
// written against. windows/ and x11/ implement it; unit tests pass a fake.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace farlook::platform {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};

// Min inclusive, Max exclusive.
struct Rectangle {
  Point Min;
  Point Max;
  bool operator==(const Rectangle&) const = default;
};

// One monitor of the desktop. Bounds are in the coordinates setCursorPos
// takes: the primary monitor's top-left corner at 0, 0, so another monitor
// may lie at negative ones.
struct Monitor {
  int64_t Index = 0;  // its place in the platform's list
  std::string Name;   // the platform's name for it; may be empty
  Rectangle Bounds;
  bool Primary = false;
  bool operator==(const Monitor&) const = default;
};

// Byte order of the pixels of an image. captureScreen always yields RGBA; the
// frame path may take the capture's native order and let the encoder read it.
enum class PixelOrder : uint8_t { RGBA, BGRX };

// Leaves new elements uninitialised on resize: big pixel buffers that are
// about to be overwritten whole should not be zero-filled first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// The screen image: 4 bytes per pixel, rows top to bottom.
struct RGBAImage {
  PixelBuffer Pixels;
  int64_t Stride = 0;
  Rectangle Bounds;
  PixelOrder Order = PixelOrder::RGBA;
  // A frame capture may hand out the platform's own buffer (an X shared
  // segment) instead of copying it into Pixels: then Lent points at the bytes
  // and keeps them alive and unchanged for as long as any copy of it lives.
  std::shared_ptr<const uint8_t> Lent;
  size_t LentSize = 0;

  int64_t width() const { return Bounds.Max.X - Bounds.Min.X; }
  int64_t height() const { return Bounds.Max.Y - Bounds.Min.Y; }
  // The pixel bytes, wherever they are.
  const uint8_t* pixels() const { return Lent ? Lent.get() : Pixels.data(); }
  size_t pixelBytes() const { return Lent ? LentSize : Pixels.size(); }
};

struct ScreenSize {
  int64_t Width = 0;
  int64_t Height = 0;
};

// The Windows INPUT record carrying a KEYBDINPUT, in the 64-bit layout.
struct keybdInput {
  uint32_t Type = 0;
  uint32_t _pad0 = 0;
  uint16_t WVk = 0;
  uint16_t WScan = 0;
  uint32_t DwFlags = 0;
  uint32_t Time = 0;
  uint32_t _pad1 = 0;
  uint64_t DwExtra = 0;
  uint8_t _padding[8] = {};
};
static_assert(sizeof(keybdInput) == 40);
static_assert(offsetof(keybdInput, WVk) == 8);
static_assert(offsetof(keybdInput, WScan) == 10);
static_assert(offsetof(keybdInput, DwFlags) == 12);
static_assert(offsetof(keybdInput, Time) == 16);
static_assert(offsetof(keybdInput, DwExtra) == 24);
static_assert(offsetof(keybdInput, _padding) == 32);

// mouse_event flags and keybd_event / INPUT constants, as Windows defines them.
inline constexpr uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr uint32_t INPUT_KEYBOARD = 1;

// Whether the screen may differ from what the last captureFrame() saw.
enum class ScreenChange : uint8_t {
  Unknown,    // the platform cannot tell: capture and compare
  Unchanged,  // nothing was drawn since
  Changed,    // something was drawn since (it may have drawn the same pixels)
};

// The pointer as the screen shows it. Position is where the hotspot is,
// relative to the primary monitor's top-left corner (the picture's 0, 0);
// the shape is Width x Height premultiplied 0xAARRGGBB words, rows top to
// bottom. Shape changes when the pointer's shape does and only then, so a
// caller can tell a move from a change of shape.
struct CursorImage {
  Point Position;
  Point Hotspot;
  int64_t Width = 0;
  int64_t Height = 0;
  std::shared_ptr<const std::vector<uint32_t>> Pixels;
  uint64_t Shape = 0;
};

// Draws the pointer over a copy of image: the result owns its pixels (a lent
// capture is copied) and keeps the image's byte order.
// The pointer blended in place over image, image being the screen of
// screenW x screenH narrowed (or not) the way scaleDown narrows.
void drawCursorOver(RGBAImage& image, const CursorImage& cursor, int64_t screenW, int64_t screenH);
RGBAImage withCursor(const RGBAImage& image, const CursorImage& cursor);

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The primary monitor's size, asked afresh on every call; 0 when unknown.
  virtual ScreenSize screenSize() = 0;
  // Every monitor, in the platform's order (Index counts from 0), asked
  // afresh on every call; a platform that cannot tell lists the primary alone.
  virtual std::vector<Monitor> monitors() {
    const ScreenSize size = screenSize();
    if (size.Width < 1 || size.Height < 1) return {};
    return {Monitor{0, "", {{0, 0}, {size.Width, size.Height}}, true}};
  }
  // A new RGBA image of the primary monitor (alpha 255), or nothing.
  virtual std::optional<RGBAImage> captureScreen() = 0;
  // The frame loop's capture: the same picture, but free to keep the
  // platform's native byte order (see RGBAImage::Order) and to lend its own
  // buffer (RGBAImage::Lent) rather than copy it. Read it through pixels().
  virtual std::optional<RGBAImage> captureFrame() { return captureScreen(); }
  // The frame loop's capture of a part of the desktop, in the coordinates of
  // Monitor::Bounds: another monitor, or the smallest rectangle around
  // several. Otherwise as captureFrame, whose change notices it clears too.
  // A platform that captures the primary monitor only serves that one.
  virtual std::optional<RGBAImage> captureArea(const Rectangle& area) {
    const ScreenSize size = screenSize();
    if (area != Rectangle{{0, 0}, {size.Width, size.Height}}) return std::nullopt;
    return captureFrame();
  }
  // Cheap enough to ask on every tick; makes no capture. A platform without
  // change notices says Unknown.
  virtual ScreenChange screenChanged() { return ScreenChange::Unknown; }
  // The pointer's place and shape now, or nothing when it is hidden or the
  // platform cannot tell.
  virtual std::optional<CursorImage> cursor() { return std::nullopt; }

  // Whether the wheel turns only in whole notches of 120 (X11's buttons 4
  // and 5): then each road of input keeps its own remainder and hands whole
  // notches only. Windows takes any amount and needs no remainder.
  virtual bool scrollsByNotch() const { return false; }

  virtual void setCursorPos(int32_t x, int32_t y) = 0;
  // mouse_event(flags, 0, 0, data, 0)
  virtual void mouseEvent(uint32_t flags, int32_t data) = 0;
  // keybd_event(vk, 0, flags, 0)
  virtual void keybdEvent(uint8_t vk, uint32_t flags) = 0;
  // SendInput(records.size(), records.data(), 40)
  virtual void sendInput(std::span<const keybdInput> records) = 0;
};

// The desktop of this machine: the Win32 layer on Windows, the X display
// named by DISPLAY elsewhere. One instance serves the whole process.
std::shared_ptr<Desktop> systemDesktop();

}  // namespace farlook::platform
