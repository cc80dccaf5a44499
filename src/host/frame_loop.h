#pragma once
#include <cstdint>

#include "host/registry.h"
#include "platform/desktop.h"

namespace farlook::host {

struct FrameSettings {
  int64_t FPS = 15;
  int64_t Quality = 62;
  int64_t MaxWidth = 1280;
};

// Streams the screen to every open, unblocked frames channel. Never returns.
[[noreturn]] void frameLoop(const FrameSettings& settings, Registry& registry,
                            platform::Desktop& desktop);

}  // namespace farlook::host
