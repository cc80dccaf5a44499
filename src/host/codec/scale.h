#pragma once
#include <cstdint>
#include <memory>

#include "platform/desktop.h"

namespace farlook::host {

// Nearest-neighbour narrowing to maxWidth, keeping the aspect ratio. Returns
// src itself (the same pointer) when it already fits.
std::shared_ptr<const platform::RGBAImage> scaleDown(std::shared_ptr<const platform::RGBAImage> src, int64_t maxWidth);

}  // namespace farlook::host
