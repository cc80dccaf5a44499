#pragma once
// UTF-8 to UTF-16 and back for the Windows layer's own calls
// (common/text/utf16.h), and a pointer as the procedure table's machine word.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "common/text/utf16.h"
#include "platform/windows/procs.h"

namespace farlook::platform::windows {

inline Word asWord(const void* p) { return reinterpret_cast<Word>(p); }

using farlook::narrow;
using farlook::widen;

}  // namespace farlook::platform::windows
#endif
