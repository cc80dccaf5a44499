// placeholder: replaced by the input injection work
#include "host/input.h"
namespace farlook::host {
void injectInput(const InputEvent&, platform::Desktop&) {}
void onControlMessage(std::span<const uint8_t>, bool, platform::Desktop&) {}
}  // namespace farlook::host
