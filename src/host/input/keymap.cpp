#include "host/input/keymap.h"

#include <array>
#include <cstddef>

namespace farlook::host {
namespace {

struct NamedKey {
  std::string_view Name;
  uint8_t VK;
};

constexpr std::array<NamedKey, 18> kNamedKeys{{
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
}};

// Keys a browser reports that the table above leaves out: the lock and
// system keys, the context-menu key, and what the numeric keypad gives with
// Num Lock off ("Clear" on its 5). "OS" is the Windows key's value in older
// Firefox. Only additions: no name above changes its code.
constexpr std::array<NamedKey, 9> kMoreKeys{{
    {"Insert", 0x2D},
    {"CapsLock", 0x14},
    {"NumLock", 0x90},
    {"ScrollLock", 0x91},
    {"PrintScreen", 0x2C},
    {"Pause", 0x13},
    {"ContextMenu", 0x5D},
    {"Clear", 0x0C},
    {"OS", 0x5B},
}};

// "F1" to "F24": VK_F1 (0x70) to VK_F24 (0x87). No leading zero, no sign.
uint8_t functionKey(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F' || key[1] < '1' || key[1] > '9') return 0;
  int n = key[1] - '0';
  if (key.size() == 3) {
    if (key[2] < '0' || key[2] > '9') return 0;
    n = n * 10 + (key[2] - '0');
  }
  if (n > 24) return 0;
  return static_cast<uint8_t>(0x70 + n - 1);
}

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
  for (const NamedKey& named : kMoreKeys) {
    if (named.Name == key) return named.VK;
  }
  if (const uint8_t fn = functionKey(key); fn != 0) return fn;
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
