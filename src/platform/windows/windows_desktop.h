#pragma once
// The Desktop of the platform seam on top of a Windows procedure table: GDI
// capture and the four input primitives as plain calls into the table.
#include <memory>

#include "platform/desktop.h"
#include "platform/windows/procs.h"

namespace farlook::platform::windows {

// procs must outlive the desktop (systemProcs() lives for the process).
std::shared_ptr<Desktop> makeWindowsDesktop(const ProcTable& procs);

}  // namespace farlook::platform::windows
