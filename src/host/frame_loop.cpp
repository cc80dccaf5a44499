// placeholder: replaced by the frame loop work
#include "host/frame_loop.h"
#include <chrono>
#include <thread>
namespace farlook::host {
void frameLoop(const FrameSettings&, Registry&, platform::Desktop&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace farlook::host
