#include "host/input/input.h"

#include <cmath>
#include <string_view>

#include "common/base/log.h"
#include "common/text/unicode.h"
#include "host/desktop/clipboard_bridge.h"
#include "host/input/input_queue.h"
#include "host/input/keymap.h"

namespace farlook::host {
namespace {

struct Rune {
  char32_t Value;
  std::size_t Size;
};

// One code point from the front of s (s not empty). A byte that does not
// start a well-formed sequence is one U+FFFD of size 1, so decoding always
// moves on and every stray byte counts as one character.
Rune decodeRune(std::string_view s) {
  char32_t cp = 0;
  const std::size_t n = unicode::decodeUTF8(s, 0, cp);
  if (n == 0) return {unicode::kReplacement, 1};
  return {cp, n};
}

// W × fraction truncated toward zero to 64 bits, with every product that has
// no 64-bit value (infinite, NaN, magnitude ≥ 2^63) giving the minimum, then
// the low 32 bits read as signed. Nothing is clamped.
int32_t screenCoordinate(int64_t extent, double fraction) {
  const double product = static_cast<double>(extent) * fraction;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  int64_t whole = INT64_MIN;
  if (std::isfinite(product) && std::fabs(product) < kLimit) whole = static_cast<int64_t>(product);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

uint32_t buttonFlag(int64_t button, bool down) {
  switch (button) {
    case 1:
      return down ? platform::MOUSEEVENTF_MIDDLEDOWN : platform::MOUSEEVENTF_MIDDLEUP;
    case 2:
      return down ? platform::MOUSEEVENTF_RIGHTDOWN : platform::MOUSEEVENTF_RIGHTUP;
    default:
      return down ? platform::MOUSEEVENTF_LEFTDOWN : platform::MOUSEEVENTF_LEFTUP;
  }
}

void moveCursor(const InputEvent& event, platform::ScreenSize size, platform::Desktop& desktop) {
  desktop.setCursorPos(screenCoordinate(size.Width, event.X), screenCoordinate(size.Height, event.Y));
}

}  // namespace

void injectInput(const InputEvent& event, platform::Desktop& desktop) {
  const platform::ScreenSize size = desktop.screenSize();
  if (size.Width < 1 || size.Height < 1) return;

  const std::string_view kind = event.Kind;
  if (kind == "move") {
    moveCursor(event, size, desktop);
  } else if (kind == "down" || kind == "up") {
    moveCursor(event, size, desktop);
    desktop.mouseEvent(buttonFlag(event.Button, kind == "down"), 0);
  } else if (kind == "wheel") {
    if (event.DY == 0) return;
    // Minus DY in two's complement, low 32 bits: defined for every DY.
    const uint64_t negated = uint64_t{0} - static_cast<uint64_t>(event.DY);
    desktop.mouseEvent(platform::MOUSEEVENTF_WHEEL, static_cast<int32_t>(static_cast<uint32_t>(negated)));
  } else if (kind == "keydown") {
    if (const uint8_t vk = mapKeyToVK(event.Key); vk != 0) {
      desktop.keybdEvent(vk, 0);
      return;
    }
    if (event.Key.empty()) return;
    const Rune rune = decodeRune(event.Key);
    if (rune.Size == event.Key.size()) sendUnicodeRune(rune.Value, desktop);
  } else if (kind == "keyup") {
    if (const uint8_t vk = mapKeyToVK(event.Key); vk != 0) desktop.keybdEvent(vk, platform::KEYEVENTF_KEYUP);
  } else if (kind == "text") {
    std::string_view rest = event.Text;
    while (!rest.empty()) {
      const Rune rune = decodeRune(rest);
      sendUnicodeRune(rune.Value, desktop);
      rest.remove_prefix(rune.Size);
    }
  }
}

namespace {

// A controller that may not drive (waiting, watching only, being ended):
// its input and clipboard go nowhere, with one log line per session.
bool dropped(SessionState* session) {
  if (session == nullptr || session->mayControl()) return false;
  if (session->firstDroppedInput()) {
    const bool watching = session->access() == Access::ViewOnly || session->access() == Access::Control;
    log::line("Input dropped (" + session->id() + "): " + (watching ? "view only" : "not allowed in"));
  }
  return true;
}

// The control channel's own messages, handled where they arrive; true when
// msg was one of them. Read in the envelope's one pass.
bool sessionMessage(SignalMsg& msg, SessionState* session, InputQueue* road, const ClipboardSink& placeClipboard) {
  if (msg.Type == "frame_options") {
    if (session == nullptr) return true;
    if (const auto options = frameOptionsOf(msg)) {
      session->setOptions(*options);
      if (road != nullptr) road->chooseMonitor(options->Monitor);
    }
    return true;
  }
  if (msg.Type == "clipboard") {
    if (dropped(session)) return true;
    // Placing it may take a while: on a road, its worker does it, in turn
    // with the keys that follow (a paste).
    if (auto text = clipboardTextOf(msg)) {
      if (road != nullptr)
        road->pushClipboard(std::move(*text));
      else if (placeClipboard)
        placeClipboard(std::move(*text));
    }
    return true;
  }
  return false;
}

}  // namespace

void onControlMessage(std::span<const uint8_t> payload, bool /*binary*/, platform::Desktop& desktop,
                      SessionState* session, const ClipboardSink& placeClipboard) {
  // Text and binary messages carry the same envelope.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::optional<SignalMsg> msg = decodeSignalMsg(text);
  if (!msg || sessionMessage(*msg, session, nullptr, placeClipboard)) return;
  if (msg->Type != "input" || !msg->Event || dropped(session)) return;
  injectInput(*msg->Event, desktop);
}

void onControlMessage(std::span<const uint8_t> payload, bool /*binary*/, InputQueue& queue, SessionState* session) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::optional<SignalMsg> msg = decodeSignalMsg(text);
  if (!msg || sessionMessage(*msg, session, &queue, {})) return;
  if (msg->Type != "input" || !msg->Event || dropped(session)) return;
  queue.push(std::move(*msg->Event));
}

}  // namespace farlook::host
