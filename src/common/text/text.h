#pragma once
// Small text helpers shared by the host and the server.
#include <string>
#include <string_view>

namespace farlook {

// The value of one hex digit (either case), or -1.
int hexValue(char c);

// s with the ASCII letters A to Z in lower case; every other byte as it is
// (whatever the C library's locale).
std::string asciiLower(std::string_view s);

// Latin-1 text (X's STRING, what XLookupString gives) in UTF-8: every byte is
// the code point of the same number.
std::string latin1ToUtf8(std::string_view latin1);

}  // namespace farlook
