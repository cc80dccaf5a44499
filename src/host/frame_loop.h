#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/jpeg.h"
#include "host/registry.h"
#include "platform/desktop.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

struct FrameSettings {
  int64_t FPS = 15;
  int64_t Quality = 62;
  int64_t MaxWidth = 1280;
};

// A channel with this many bytes or more waiting is passed over.
inline constexpr uint64_t kBackPressureLimit = 524288;

// One second divided by the frame rate (a rate below 1 counts as 1),
// truncating; never below 1 ns, so a rate above 1e9 ticks every nanosecond.
std::chrono::nanoseconds frameInterval(int64_t fps);

// Ticks at whole multiples of the interval from the start, holding at most
// one pending tick: ticks that fall due while a pass is running merge into
// one, delivered at once, and the next ones keep the original schedule.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, std::chrono::nanoseconds interval);

  // Consumes the next tick and returns when it is due: now itself when a
  // tick fell due since the last one was consumed, else the next multiple.
  Clock::time_point next(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds interval_;
  int64_t consumed_ = 0;  // index of the last multiple handed out
};

// The frames channels that can take a frame now, picked under the read lock:
// an entry with a channel, open, and below the back-pressure limit, tested in
// that order.
std::vector<std::shared_ptr<webrtc::DataChannel>> pickTargets(Registry& registry);

enum class TickResult { NoTarget, NoImage, EncodeFailed, Sent };

// One tick: pick, capture, narrow, encode, and send one shared copy of the
// frame to every target. Send results are ignored.
TickResult tickOnce(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop,
                    JpegEncoder& encoder);

// Streams the screen to every open, unblocked frames channel. Never returns.
[[noreturn]] void frameLoop(const FrameSettings& settings, Registry& registry,
                            platform::Desktop& desktop);

}  // namespace farlook::host
