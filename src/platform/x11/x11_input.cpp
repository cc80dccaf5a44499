// placeholder: replaced by the XTEST input work
#include "platform/x11/x11_input.h"
namespace farlook::platform::x11 {
struct X11Input::Impl {};
X11Input::X11Input() = default;
X11Input::~X11Input() = default;
void X11Input::setCursorPos(int32_t, int32_t) {}
void X11Input::mouseEvent(uint32_t, int32_t) {}
void X11Input::keybdEvent(uint8_t, uint32_t) {}
void X11Input::sendInput(std::span<const keybdInput>) {}
}  // namespace farlook::platform::x11
