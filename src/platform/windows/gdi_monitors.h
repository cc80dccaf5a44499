#pragma once
// The monitors of a Windows desktop (EnumDisplayMonitors, GetMonitorInfoW),
// written against the procedure table like the capture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/procs.h"

namespace farlook::platform::windows {

// MONITORINFOEXW as Windows lays it out.
struct monitorInfoEx {
  uint32_t CbSize = 0;
  int32_t Monitor[4] = {};  // left, top, right, bottom
  int32_t Work[4] = {};
  uint32_t DwFlags = 0;
  char16_t SzDevice[32] = {};
};
static_assert(sizeof(monitorInfoEx) == 104);
static_assert(offsetof(monitorInfoEx, DwFlags) == 36);
static_assert(offsetof(monitorInfoEx, SzDevice) == 40);

inline constexpr uint32_t kMonitorInfoPrimary = 1;

// Every monitor in the order EnumDisplayMonitors hands them out; a monitor
// whose information cannot be had is left out. Windows already places the
// primary one at 0, 0.
std::vector<Monitor> listMonitors(const ProcTable& procs);

}  // namespace farlook::platform::windows
