// placeholder: replaced by the X11 capture work
#include "platform/x11/x11_capture.h"
namespace farlook::platform::x11 {
struct X11Capture::Impl {};
X11Capture::X11Capture() = default;
X11Capture::~X11Capture() = default;
ScreenSize X11Capture::screenSize() { return {}; }
std::optional<RGBAImage> X11Capture::captureScreen() { return std::nullopt; }
std::optional<RGBAImage> X11Capture::captureFrame() { return std::nullopt; }
}  // namespace farlook::platform::x11
