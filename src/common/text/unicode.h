#pragma once
// The few Unicode facts the identity code needs: simple upper-case mapping,
// the White_Space property, printable characters, and UTF-8 decoding that
// treats every byte of a malformed sequence as one error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace farlook::unicode {

// Code points Lo..Hi, every Stride-th one, map to themselves plus Delta.
struct CaseRange {
  char32_t Lo;
  char32_t Hi;
  uint32_t Stride;
  int32_t Delta;
};

struct Range {
  char32_t Lo;
  char32_t Hi;
};

namespace tables {
// Sorted and disjoint; generated into unicode_tables.cpp.
extern const std::span<const CaseRange> upper;
extern const std::span<const Range> whiteSpace;
extern const std::span<const Range> print;
}  // namespace tables

inline constexpr char32_t kReplacement = 0xFFFD;

// The simple (one to one) upper-case form of cp, or cp itself.
char32_t toUpper(char32_t cp);
bool isWhiteSpace(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrint(char32_t cp);

// Length of the well-formed UTF-8 sequence at s[i] (storing its code point),
// or 0 when the byte there does not start one: overlong forms, surrogates,
// values above U+10FFFF and cut sequences are malformed.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);
void appendUTF8(std::string& out, char32_t cp);

}  // namespace farlook::unicode
