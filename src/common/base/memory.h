#pragma once

namespace farlook {

// Hands the heap's free pages back to the system. glibc keeps what a burst
// of connections freed, so a long-running process would otherwise stay at
// its peak. Elsewhere a no-op.
void releaseFreeMemory();

}  // namespace farlook
