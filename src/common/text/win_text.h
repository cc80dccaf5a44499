#pragma once
// windows.h, included once with the settings the host wants, and UTF-16 text
// from Windows calls as the UTF-8 the rest of the program uses.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/text/utf16.h"
#endif
