#include "platform/windows/windows_desktop.h"

#include "platform/windows/gdi_capture.h"
#include "platform/windows/gdi_cursor.h"
#include "platform/windows/gdi_monitors.h"

namespace farlook::platform {
namespace windows {
namespace {

class WindowsDesktop final : public Desktop {
 public:
  explicit WindowsDesktop(const ProcTable& procs) : p_(procs), cursor_(procs) {}

  ScreenSize screenSize() override { return windows::screenSize(p_); }
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out = listMonitors(p_);
    if (out.empty()) return Desktop::monitors();
    return out;
  }
  std::optional<RGBAImage> captureScreen() override { return windows::captureScreen(p_); }
  std::optional<RGBAImage> captureFrame() override { return windows::captureFrame(p_); }
  std::optional<RGBAImage> captureArea(const Rectangle& area) override { return windows::captureArea(p_, area); }
  std::optional<CursorImage> cursor() override { return cursor_.read(); }

  void setCursorPos(int32_t x, int32_t y) override { p_.SetCursorPos(word(x), word(y)); }
  void mouseEvent(uint32_t flags, int32_t data) override { p_.mouse_event(flags, 0, 0, word(data), 0); }
  void keybdEvent(uint8_t vk, uint32_t flags) override { p_.keybd_event(vk, 0, flags, 0); }
  void sendInput(std::span<const keybdInput> records) override {
    p_.SendInput(records.size(), reinterpret_cast<Word>(records.data()), sizeof(keybdInput));
  }

 private:
  const ProcTable& p_;
  CursorReader cursor_;
};

}  // namespace

std::shared_ptr<Desktop> makeWindowsDesktop(const ProcTable& procs) { return std::make_shared<WindowsDesktop>(procs); }

}  // namespace windows

#ifdef _WIN32
std::shared_ptr<Desktop> systemDesktop() {
  static const std::shared_ptr<Desktop> desktop = windows::makeWindowsDesktop(windows::systemProcs());
  return desktop;
}
#endif

}  // namespace farlook::platform
