// mapKeyToVK as a table, and the exact bytes of the Unicode keyboard records.
#include "host/input/keymap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "unit/input_fake_desktop.h"

namespace farlook::host {
namespace {

struct KeyCase {
  std::string Key;
  int VK;
};

TEST(MapKeyToVK, Table) {
  const KeyCase cases[] = {
      {"Backspace", 0x08},
      {"Tab", 0x09},
      {"Enter", 0x0D},
      {"Shift", 0x10},
      {"Control", 0x11},
      {"Alt", 0x12},
      {"Escape", 0x1B},
      {" ", 0x20},
      {"PageUp", 0x21},
      {"PageDown", 0x22},
      {"End", 0x23},
      {"Home", 0x24},
      {"ArrowLeft", 0x25},
      {"ArrowUp", 0x26},
      {"ArrowRight", 0x27},
      {"ArrowDown", 0x28},
      {"Delete", 0x2E},
      {"Meta", 0x5B},
      {"a", 0x41},
      {"A", 0x41},
      {"m", 0x4D},
      {"z", 0x5A},
      {"Z", 0x5A},
      {"0", 0x30},
      {"5", 0x35},
      {"9", 0x39},
      // Names match byte for byte, letter case included.
      {"enter", 0},
      {"ENTER", 0},
      {"Enter ", 0},
      {"meta", 0},
      {"Spacebar", 0},
      {"  ", 0},
      {"Esc", 0},
      {"Del", 0},
      // Added to the table: the keys a browser sends that it lacked.
      {"F1", 0x70},
      {"F5", 0x74},
      {"F9", 0x78},
      {"F10", 0x79},
      {"F12", 0x7B},
      {"F13", 0x7C},
      {"F19", 0x82},
      {"F20", 0x83},
      {"F24", 0x87},
      {"Insert", 0x2D},
      {"CapsLock", 0x14},
      {"NumLock", 0x90},
      {"ScrollLock", 0x91},
      {"PrintScreen", 0x2C},
      {"Pause", 0x13},
      {"ContextMenu", 0x5D},
      {"Clear", 0x0C},
      {"OS", 0x5B},
      // Near misses of the added names.
      {"F0", 0},
      {"F25", 0},
      {"F30", 0},
      {"F01", 0},
      {"F", 0x46} /* the letter */,
      {"f1", 0},
      {"F1 ", 0},
      {"F+1", 0},
      {"F100", 0},
      {"F2a", 0},
      {"capslock", 0},
      {"Print", 0},
      {"Apps", 0},
      {"Win", 0},
      {"Super", 0},
      {"AltGraph", 0},
      // Keys outside the table.
      {"Unidentified", 0},
      {"Dead", 0},
      {"", 0},
      // Single characters other than letters, digits and the space.
      {"!", 0},
      {"é", 0},
      {"@", 0},
      {"[", 0},
      {"`", 0},
      {"{", 0},
      {"/", 0},
      {":", 0},
      {std::string(1, '\0'), 0},
      {"\x7F", 0},
      {"\xC1", 0},
      {"\xE1", 0},
      {"aa", 0},
      {"A1", 0},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(mapKeyToVK(c.Key), c.VK) << "key \"" << c.Key << "\"";
  }
}

TEST(MapKeyToVK, EveryLetterAndDigit) {
  for (char c = 'a'; c <= 'z'; ++c) {
    const int upper = c - 'a' + 'A';
    EXPECT_EQ(mapKeyToVK(std::string(1, c)), upper) << c;
    EXPECT_EQ(mapKeyToVK(std::string(1, static_cast<char>(upper))), upper) << c;
  }
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(mapKeyToVK(std::string(1, c)), c) << c;
}

// One record as the 40 bytes that SendInput reads.
using RecordBytes = std::array<uint8_t, 40>;

RecordBytes bytesOf(const platform::keybdInput& rec) {
  RecordBytes out;
  std::memcpy(out.data(), &rec, sizeof rec);
  return out;
}

// Type 1 at 0, WScan at 10, DwFlags at 12; every other byte zero.
RecordBytes expectedRecord(uint16_t unit, uint32_t flags) {
  RecordBytes out{};
  out[0] = 1;
  out[10] = static_cast<uint8_t>(unit & 0xFF);
  out[11] = static_cast<uint8_t>(unit >> 8);
  out[12] = static_cast<uint8_t>(flags & 0xFF);
  return out;
}

std::vector<RecordBytes> typed(char32_t rune) {
  testing::RecordingDesktop desktop;
  sendUnicodeRune(rune, desktop);
  EXPECT_EQ(desktop.Inputs.size(), 1u) << "one SendInput call per character";
  std::vector<RecordBytes> out;
  for (const auto& batch : desktop.Inputs)
    for (const auto& rec : batch) out.push_back(bytesOf(rec));
  return out;
}

TEST(SendUnicodeRune, LetterAIsOnePressAndOneRelease) {
  EXPECT_EQ(typed(U'A'), (std::vector<RecordBytes>{expectedRecord(0x0041, 0x0004), expectedRecord(0x0041, 0x0006)}));
}

TEST(SendUnicodeRune, EuroSignCarriesItsUnitInWScan) {
  EXPECT_EQ(typed(U'€'), (std::vector<RecordBytes>{expectedRecord(0x20AC, 0x0004), expectedRecord(0x20AC, 0x0006)}));
}

TEST(SendUnicodeRune, AstralCharacterIsASurrogatePairHighFirst) {
  EXPECT_EQ(typed(U'\U0001F600'),
            (std::vector<RecordBytes>{expectedRecord(0xD83D, 0x0004), expectedRecord(0xD83D, 0x0006),
                                      expectedRecord(0xDE00, 0x0004), expectedRecord(0xDE00, 0x0006)}));
}

TEST(SendUnicodeRune, PlaneEdges) {
  EXPECT_EQ(typed(U'\0'), (std::vector<RecordBytes>{expectedRecord(0, 0x0004), expectedRecord(0, 0x0006)}));
  EXPECT_EQ(typed(U'\uFFFF'),
            (std::vector<RecordBytes>{expectedRecord(0xFFFF, 0x0004), expectedRecord(0xFFFF, 0x0006)}));
  EXPECT_EQ(typed(U'\U00010000'),
            (std::vector<RecordBytes>{expectedRecord(0xD800, 0x0004), expectedRecord(0xD800, 0x0006),
                                      expectedRecord(0xDC00, 0x0004), expectedRecord(0xDC00, 0x0006)}));
  EXPECT_EQ(typed(U'\U0010FFFF'),
            (std::vector<RecordBytes>{expectedRecord(0xDBFF, 0x0004), expectedRecord(0xDBFF, 0x0006),
                                      expectedRecord(0xDFFF, 0x0004), expectedRecord(0xDFFF, 0x0006)}));
}

TEST(SendUnicodeRune, ValuesWithoutAUTF16FormTypeTheReplacementCharacter) {
  const std::vector<RecordBytes> replacement{expectedRecord(0xFFFD, 0x0004), expectedRecord(0xFFFD, 0x0006)};
  EXPECT_EQ(typed(static_cast<char32_t>(0xD800)), replacement);
  EXPECT_EQ(typed(static_cast<char32_t>(0xDFFF)), replacement);
  EXPECT_EQ(typed(static_cast<char32_t>(0x110000)), replacement);
}

}  // namespace
}  // namespace farlook::host
