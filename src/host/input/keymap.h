#pragma once
// Key values to Windows virtual-key codes, and typing one character through
// Unicode keyboard records. Stateless; safe on several threads at once.
// Depends only on the platform seam and the standard library: the Windows
// test program is built from it with MinGW.
#include <cstdint>
#include <string_view>

#include "platform/desktop.h"

namespace farlook::host {

// The virtual-key code of a key value (the DOM "key" attribute), 0 when the
// key has no mapping. Named keys match byte for byte, letter case included:
// the editing, navigation and modifier keys, F1 to F24, the lock and system
// keys, the context-menu key, the letters and the digits.
uint8_t mapKeyToVK(std::string_view key);

// Types one character: a press and a release per UTF-16 code unit, high
// surrogate first, all in one sendInput call.
void sendUnicodeRune(char32_t rune, platform::Desktop& desktop);

}  // namespace farlook::host
