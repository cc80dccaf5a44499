#pragma once
// The derived forms of the device identity: the ID grouped for display and the
// PIN hash presented at registration in place of the PIN.
#include <string>
#include <string_view>

namespace farlook {

// Each character replaced by its simple Unicode upper-case form; a byte that
// is not part of well-formed UTF-8 becomes U+FFFD.
std::string upperCase(std::string_view s);

// s without leading and trailing Unicode White_Space.
std::string_view trimSpace(std::string_view s);

// The ID cut into pieces of three bytes from the start, joined with "-".
std::string formatID(std::string_view id);

// Lower-case hex SHA-256 of upperCase(id) + ":" + trimSpace(pin).
std::string hashPin(std::string_view id, std::string_view pin);

}  // namespace farlook
