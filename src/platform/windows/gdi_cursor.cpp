#include "platform/windows/gdi_cursor.h"

#include <algorithm>
#include <vector>

#include "platform/windows/gdi_capture.h"
#include "platform/windows/scope_guard.h"

namespace farlook::platform::windows {
namespace {

int64_t intResult(Word w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }

// The icon drawn over a plain black or white square of w x h, as BGRX rows.
bool drawOn(const ProcTable& p, Word screen, Word handle, int64_t w, int64_t h, Word fill, std::vector<uint32_t>& out) {
  const Word memory = p.CreateCompatibleDC(screen);
  if (memory == 0) return false;
  const ScopeGuard deleteMemory([&] { p.DeleteDC(memory); });
  const Word bitmap = p.CreateCompatibleBitmap(screen, word(w), word(h));
  if (bitmap == 0) return false;
  const ScopeGuard deleteBitmap([&] { p.DeleteObject(bitmap); });
  const Word previous = p.SelectObject(memory, bitmap);
  {
    const ScopeGuard putBack([&] { p.SelectObject(memory, previous); });
    p.PatBlt(memory, 0, 0, word(w), word(h), fill);
    if (p.DrawIconEx(memory, 0, 0, handle, word(w), word(h), 0, 0, kDiNormal) == 0) return false;
  }
  bitmapInfoHeader header{};
  header.BiSize = sizeof(bitmapInfoHeader);
  header.BiWidth = static_cast<int32_t>(w);
  header.BiHeight = static_cast<int32_t>(-h);
  header.BiPlanes = 1;
  header.BiBitCount = 32;
  header.BiCompression = kBiRgb;
  out.assign(static_cast<size_t>(w * h), 0);
  return p.GetDIBits(memory, bitmap, 0, word(h), reinterpret_cast<Word>(out.data()), reinterpret_cast<Word>(&header),
                     kDibRgbColors) != 0;
}

// The shape of the cursor handle, drawn on black and on white; nothing when
// either fails.
std::optional<CursorImage> shapeOf(const ProcTable& p, Word handle) {
  iconInfo icon{};
  if (p.GetIconInfo(handle, reinterpret_cast<Word>(&icon)) == 0) return std::nullopt;
  // The bitmaps are copies made for the caller.
  if (icon.HbmMask != 0) p.DeleteObject(icon.HbmMask);
  if (icon.HbmColor != 0) p.DeleteObject(icon.HbmColor);
  const int64_t w = intResult(p.GetSystemMetrics(kSmCxCursor));
  const int64_t h = intResult(p.GetSystemMetrics(kSmCyCursor));
  if (w <= 0 || h <= 0 || w > 256 || h > 256) return std::nullopt;
  const Word screen = p.GetDC(0);
  if (screen == 0) return std::nullopt;
  const ScopeGuard releaseScreen([&] { p.ReleaseDC(0, screen); });
  std::vector<uint32_t> black, white;
  if (!drawOn(p, screen, handle, w, h, kBlackness, black) || !drawOn(p, screen, handle, w, h, kWhiteness, white))
    return std::nullopt;
  // Where black and white show through alike the pointer is transparent;
  // where both came out the same it is opaque. An inverting pixel (white on
  // black, black on white) is drawn as opaque black.
  auto pixels = std::make_shared<std::vector<uint32_t>>(black.size());
  for (size_t i = 0; i < black.size(); ++i) {
    int through = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      const int b = static_cast<int>((black[i] >> shift) & 0xFF), c = static_cast<int>((white[i] >> shift) & 0xFF);
      through = std::max(through, c - b);
    }
    const uint32_t alpha = static_cast<uint32_t>(255 - through);
    (*pixels)[i] = (alpha << 24) | (black[i] & 0xFFFFFF);
  }
  CursorImage shape;
  shape.Hotspot = {icon.XHotspot, icon.YHotspot};
  shape.Width = w;
  shape.Height = h;
  shape.Pixels = std::move(pixels);
  return shape;
}

}  // namespace

std::optional<CursorImage> CursorReader::read() {
  cursorInfo info{};
  info.CbSize = sizeof(cursorInfo);
  if (p_.GetCursorInfo(reinterpret_cast<Word>(&info)) == 0) return std::nullopt;
  if ((info.Flags & kCursorShowing) == 0 || info.HCursor == 0) return std::nullopt;

  std::lock_guard lock(mu_);
  if (info.HCursor != handle_ || !shape_) {
    handle_ = info.HCursor;
    shape_ = shapeOf(p_, info.HCursor);
    if (!shape_) {
      const Word arrow = p_.LoadCursorW(0, kIdcArrow);  // shared: never destroyed
      if (arrow != 0) shape_ = shapeOf(p_, arrow);
    }
    if (!shape_) return std::nullopt;
    shape_->Shape = info.HCursor;
  }
  CursorImage out = *shape_;
  out.Position = {info.X, info.Y};
  return out;
}

}  // namespace farlook::platform::windows
