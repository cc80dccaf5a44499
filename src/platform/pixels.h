#pragma once
// The pixel order both capture layers get from the system (blue, green, red,
// unused) turned into the RGBA that the rest of the host uses.
#include <cstddef>
#include <cstdint>

namespace farlook::platform {

// count pixels from src to dst, each as red, green, blue and 255; src and dst
// may be the same buffer.
void bgrxToRGBA(const uint8_t* src, uint8_t* dst, size_t count);

}  // namespace farlook::platform
