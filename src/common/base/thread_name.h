#pragma once
// Names the calling thread, for debuggers, top -H and crash dumps. Linux keeps
// 15 bytes of it; Windows takes it only from Windows 10 1607 on (and Wine 5.x),
// so there the call is looked up at run time and skipped where it is missing.
#include <string_view>

namespace farlook {

void nameThisThread(std::string_view name);

}  // namespace farlook
