#pragma once
// The pointer's place and shape through user32, written against the procedure
// table like the capture.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/desktop.h"
#include "platform/windows/procs.h"

namespace farlook::platform::windows {

// CURSORINFO and ICONINFO as Windows lays them out (natural alignment).
struct cursorInfo {
  uint32_t CbSize = 0;
  uint32_t Flags = 0;
  Word HCursor = 0;
  int32_t X = 0;
  int32_t Y = 0;
};
struct iconInfo {
  uint32_t FIcon = 0;
  uint32_t XHotspot = 0;
  uint32_t YHotspot = 0;
  Word HbmMask = 0;
  Word HbmColor = 0;
};
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(cursorInfo) == 24 && offsetof(cursorInfo, HCursor) == 8 && offsetof(cursorInfo, X) == 16);
static_assert(sizeof(iconInfo) == 32 && offsetof(iconInfo, HbmMask) == 16 && offsetof(iconInfo, HbmColor) == 24);
#endif

inline constexpr uint32_t kCursorShowing = 0x00000001;
inline constexpr Word kSmCxCursor = 13;
inline constexpr Word kSmCyCursor = 14;
inline constexpr Word kDiNormal = 0x0003;
inline constexpr Word kIdcArrow = 32512;
inline constexpr Word kBlackness = 0x00000042;
inline constexpr Word kWhiteness = 0x00FF0062;

// The pointer of the desktop, its shape drawn once per cursor handle: drawn
// on black and on white, the two pictures give colour and coverage. A shape
// that cannot be read (Wine keeps each cursor's pictures in the process that
// made it, so another program's cursor can be neither read nor drawn) is
// shown as the standard arrow, at the pointer's place. The last shape is kept
// under a lock, so any thread may read.
class CursorReader {
 public:
  explicit CursorReader(const ProcTable& procs) : p_(procs) {}
  // Nothing when the pointer is hidden or a call fails.
  std::optional<CursorImage> read();

 private:
  const ProcTable& p_;
  std::mutex mu_;
  Word handle_ = 0;
  std::optional<CursorImage> shape_;  // of handle_, its position not set
};

}  // namespace farlook::platform::windows
