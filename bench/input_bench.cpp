// Input injection costs. The decode-and-dispatch path runs against a desktop
// that only counts calls; the X11 cases need DISPLAY (scripts/with-xvfb) and
// measure XTEST round trips and typing rates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "host/input/input.h"
#include "host/input/keymap.h"
#include "platform/x11/x11_input.h"

namespace {

using namespace farlook;

class CountingDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1920, 1080}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { Sum += x + y; }
  void mouseEvent(uint32_t flags, int32_t data) override { Sum += flags + data; }
  void keybdEvent(uint8_t vk, uint32_t flags) override { Sum += vk + flags; }
  void sendInput(std::span<const platform::keybdInput> records) override { Sum += records.size(); }
  int64_t Sum = 0;
};

void runMessage(benchmark::State& state, std::string_view payload) {
  CountingDesktop desktop;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  for (auto _ : state) {
    host::onControlMessage(std::span<const uint8_t>(bytes, payload.size()), false, desktop);
    benchmark::DoNotOptimize(desktop.Sum);
  }
  benchmark::DoNotOptimize(desktop.Sum);
}

// What a controller sends most: pointer moves.
void BM_ControlMessageMove(benchmark::State& state) {
  runMessage(state, R"({"type":"input","event":{"kind":"move","x":0.41234,"y":0.70321}})");
}
BENCHMARK(BM_ControlMessageMove);

void BM_ControlMessageText64(benchmark::State& state) {
  runMessage(
      state,
      R"({"type":"input","event":{"kind":"text","text":"The quick brown fox jumps over the lazy dog, then naps. Ünïcødé €"}})");
}
BENCHMARK(BM_ControlMessageText64);

// The X11 desktop's size is not needed here: the primitives are driven
// directly, with the records sendUnicodeRune builds.
class X11Seam final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1920, 1080}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { input.setCursorPos(x, y); }
  void mouseEvent(uint32_t flags, int32_t data) override { input.mouseEvent(flags, data); }
  void keybdEvent(uint8_t vk, uint32_t flags) override { input.keybdEvent(vk, flags); }
  void sendInput(std::span<const platform::keybdInput> records) override { input.sendInput(records); }
  platform::x11::X11Input input;
};

bool haveDisplay(benchmark::State& state) {
  const char* d = std::getenv("DISPLAY");
  if (d && *d) return true;
  state.SkipWithError("needs DISPLAY (run under scripts/with-xvfb)");
  return false;
}

// One cursor move: an XTEST request and the round trip that waits for it.
void BM_X11SetCursorPos(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  X11Seam seam;
  int i = 0;
  for (auto _ : state) {
    seam.setCursorPos(100 + (i & 255), 200);
    ++i;
  }
}
BENCHMARK(BM_X11SetCursorPos)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same character again and again: its keycode stays bound.
void BM_X11TypeSameCharacter(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  X11Seam seam;
  for (auto _ : state) host::sendUnicodeRune(U'é', seam);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11TypeSameCharacter)->Unit(benchmark::kMicrosecond)->UseRealTime();

// English prose, about 40 distinct characters: more than the spare keycodes,
// so typing waits for idle keycodes now and then. Items are characters.
void BM_X11TypeProse(benchmark::State& state) {
  if (!haveDisplay(state)) return;
  X11Seam seam;
  const std::u32string text =
      U"It was a bright cold day in April, and the clocks were striking thirteen. "
      U"Winston Smith, his chin nuzzled into his breast in an effort to escape the vile wind, "
      U"slipped quickly through the glass doors of Victory Mansions.";
  for (auto _ : state)
    for (char32_t c : text) host::sendUnicodeRune(c, seam);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_X11TypeProse)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
