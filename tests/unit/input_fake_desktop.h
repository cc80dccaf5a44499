#pragma once
// A Desktop that records every input call as one readable line, so that a
// test compares the exact sequence of Windows calls an event makes.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace farlook::testing {

class RecordingDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize Size{1920, 1080};
  std::vector<std::string> Calls;
  std::vector<std::vector<platform::keybdInput>> Inputs;  // every sendInput batch, raw
  int ScreenSizeCalls = 0;

  platform::ScreenSize screenSize() override {
    ++ScreenSizeCalls;
    return Size;
  }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }

  void setCursorPos(int32_t x, int32_t y) override {
    Calls.push_back("SetCursorPos(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  void mouseEvent(uint32_t flags, int32_t data) override {
    Calls.push_back("mouse_event(0x" + hex(flags, 4) + "," + std::to_string(data) + ")");
  }
  void keybdEvent(uint8_t vk, uint32_t flags) override {
    Calls.push_back("keybd_event(0x" + hex(vk, 2) + "," + std::to_string(flags) + ")");
  }
  // "SendInput(E9+ E9-)": each record's WScan, then + for a press (flags
  // 0x0004) and - for a release (0x0006); anything else is spelled out.
  void sendInput(std::span<const platform::keybdInput> records) override {
    Inputs.emplace_back(records.begin(), records.end());
    std::string line = "SendInput(";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const platform::keybdInput& r = records[i];
      if (i) line += ' ';
      line += hex(r.WScan, 4);
      if (r.Type != platform::INPUT_KEYBOARD || r.WVk != 0 || r.Time != 0 || r.DwExtra != 0) line += "!fields";
      if (r.DwFlags == 0x0004)
        line += '+';
      else if (r.DwFlags == 0x0006)
        line += '-';
      else
        line += "/flags=" + hex(r.DwFlags, 4);
    }
    Calls.push_back(line + ")");
  }

 private:
  static std::string hex(uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", width, v);
    return buf;
  }
};

}  // namespace farlook::testing
