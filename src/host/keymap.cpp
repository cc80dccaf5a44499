#include "host/keymap.h"

#include <array>
#include <cstddef>

namespace farlook::host {
namespace {

struct NamedKey {
  std::string_view Name;
  uint8_t VK;
};

constexpr std::array<NamedKey, 18> kNamedKeys{{
    {"Backspace", 0x08},  {"Tab", 0x09},       {"Enter", 0x0D},     {"Shift", 0x10},
    {"Control", 0x11},    {"Alt", 0x12},       {"Escape", 0x1B},    {" ", 0x20},
    {"PageUp", 0x21},     {"PageDown", 0x22},  {"End", 0x23},       {"Home", 0x24},
    {"ArrowLeft", 0x25},  {"ArrowUp", 0x26},   {"ArrowRight", 0x27}, {"ArrowDown", 0x28},
    {"Delete", 0x2E},     {"Meta", 0x5B},
}};

constexpr uint32_t kUnicodePress = platform::KEYEVENTF_UNICODE;
constexpr uint32_t kUnicodeRelease = platform::KEYEVENTF_UNICODE | platform::KEYEVENTF_KEYUP;

platform::keybdInput unicodeRecord(uint16_t unit, uint32_t flags) {
  platform::keybdInput rec{};
  rec.Type = platform::INPUT_KEYBOARD;
  rec.WScan = unit;
  rec.DwFlags = flags;
  return rec;
}

}  // namespace

uint8_t mapKeyToVK(std::string_view key) {
  for (const NamedKey& named : kNamedKeys) {
    if (named.Name == key) return named.VK;
  }
  if (key.size() == 1) {
    auto c = static_cast<unsigned char>(key[0]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return c;
  }
  return 0;
}

void sendUnicodeRune(char32_t rune, platform::Desktop& desktop) {
  // A surrogate code point or a value past U+10FFFF has no UTF-16 form; the
  // system would get a malformed unit, so it is typed as U+FFFD instead.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = 0xFFFD;
  std::array<uint16_t, 2> units{};
  std::size_t count = 0;
  if (rune <= 0xFFFF) {
    units[count++] = static_cast<uint16_t>(rune);
  } else {
    const char32_t v = rune - 0x10000;
    units[count++] = static_cast<uint16_t>(0xD800 + (v >> 10));
    units[count++] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
  }
  std::array<platform::keybdInput, 4> records{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    records[n++] = unicodeRecord(units[i], kUnicodePress);
    records[n++] = unicodeRecord(units[i], kUnicodeRelease);
  }
  desktop.sendInput(std::span<const platform::keybdInput>(records.data(), n));
}

}  // namespace farlook::host
