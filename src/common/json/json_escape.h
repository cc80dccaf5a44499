#pragma once
// JSON string writing shared by the identity file and the signaling messages:
// the standard escapes plus \u003c \u003e \u0026 \u2028 \u2029, and bytes that
// are not valid UTF-8 replaced by U+FFFD.
#include <string>
#include <string_view>

namespace farlook::json {

// Appends s as a quoted JSON string to out.
void appendString(std::string& out, std::string_view s);

}  // namespace farlook::json
