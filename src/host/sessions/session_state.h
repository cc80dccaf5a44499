#pragma once
// What the host keeps per controller session besides its channels: the frame
// options the controller asked for on its control channel, and the frame
// loop's record of what it last sent there. Shared between the control
// channel's handler (a thread of the WebRTC stack) and the frame loop.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/sessions/gate.h"
#include "host/codec/rate_control.h"

namespace farlook::host {

// Asked for with {"type":"frame_options","options":{...}}. Every member is
// false unless the controller says otherwise; further members are expected,
// so this is a record rather than a flag.
struct FrameOptions {
  // Frames only when the picture changed, plus a refresh now and then.
  bool ChangesOnly = false;
  // Frames with the host's pointer drawn in.
  bool Cursor = false;
  // The host's clipboard text, sent on the control channel when it changes.
  bool Clipboard = false;
  // A `files` channel for sending files to the host.
  bool Files = false;
  // The controller only watches: its input and clipboard are not taken.
  bool ViewOnly = false;
  // Video codecs the controller can decode, in its order of preference
  // ("VP9", "VP8"); empty: JPEG frames.
  std::vector<std::string> Video = {};
  // JPEG frames whose quality, width and rate follow the frames channel's
  // backlog, instead of frames passed over while it is full.
  bool Adaptive = false;
  // The host's list of monitors on the control channel, and again whenever
  // it changes.
  bool Monitors = false;
  // The monitor to watch and steer, by its index in that list; -1 (absent or
  // null) the primary one.
  int64_t Monitor = -1;
  // The most of the picture the controller wants ("max_width", "quality",
  // "fps"): a fixed choice of its user. 0 (absent or null) leaves it to the
  // host. The host's own -max-width, -quality and -fps bound them.
  int64_t MaxWidth = 0;
  int64_t Quality = 0;
  int64_t FPS = 0;

  bool operator==(const FrameOptions&) const = default;
};

// The options of a "frame_options" message, or nothing when it is not one
// (another type, or a member of the wrong kind: then the message is ignored
// as a whole). Read with the envelope's rules: member names without regard
// to letter case, the last of several matches winning. Members absent from
// "options" or null, or the whole of "options" absent or null, mean false
// (and the primary monitor); "monitor", "max_width", "quality" and "fps" must
// be integers from 0. Unknown members are ignored.
std::optional<FrameOptions> frameOptionsOf(const SignalMsg& msg);
// The same for a payload as it came (not decodable: nothing).
std::optional<FrameOptions> parseFrameOptions(std::string_view payload);

// Where the person at the desktop left a controller: waiting for an answer,
// allowed with control or to watch only, or being ended (no frames, no input).
enum class Access : uint8_t { Waiting, Control, ViewOnly, Ended };

class SessionState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionState(std::string id, std::shared_ptr<const Gate> gate = nullptr, Access access = Access::Control)
      : id_(std::move(id)), gate_(std::move(gate)), access_(access) {}

  const std::string& id() const { return id_; }

  Access access() const { return access_.load(); }
  void setAccess(Access access) { access_.store(access); }
  // Frames go to a controller that was allowed in.
  bool maySee() const {
    const Access a = access();
    return a == Access::Control || a == Access::ViewOnly;
  }
  // Input and clipboard are taken from a controller allowed with control,
  // that did not ask to watch only, while the person lets controllers drive.
  bool mayControl() const {
    return access() == Access::Control && !options().ViewOnly && !(gate_ && gate_->viewOnly());
  }
  // True the first time only: dropped input is logged once per session.
  bool firstDroppedInput() { return !dropLogged_.exchange(true); }

  // A later message replaces the earlier one whole.
  FrameOptions options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  void setOptions(const FrameOptions& options) {
    std::function<void(const FrameOptions&)> listener;
    {
      std::lock_guard lock(mu_);
      options_ = options;
      listener = listener_;
    }
    if (listener) listener(options);
  }
  // Told of every setOptions after it, on the thread that set them.
  void onOptions(std::function<void(const FrameOptions&)> listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }

  // The frame loop's bookkeeping; only the loop's thread touches these.
  // Version 0: nothing sent yet.
  uint64_t lastSentVersion() const { return lastSentVersion_.load(std::memory_order_relaxed); }
  Clock::time_point lastSentAt() const {
    return Clock::time_point(Clock::duration(lastSentAt_.load(std::memory_order_relaxed)));
  }
  void markSent(uint64_t version, Clock::time_point at) {
    lastSentVersion_.store(version, std::memory_order_relaxed);
    lastSentAt_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The adaptive frames' controller, made on the first adaptive frame; only
  // the loop's thread touches it.
  std::optional<BacklogController>& backlog() { return backlog_; }
  // The bounds that controller was made with: other bounds make a new one.
  std::optional<JpegLevel>& backlogBounds() { return backlogBounds_; }
  // When the next frame is due at the rate the controller chose; only the
  // loop's thread touches it.
  std::optional<Clock::time_point>& nextPacedFrame() { return nextPacedFrame_; }

  // The monitor the loop last sent this session video of (its place; all
  // zero for the primary), so that a change of monitor starts from a key
  // frame; only the loop's thread touches it.
  std::optional<std::array<int64_t, 4>>& videoArea() { return videoArea_; }

  // True the first time only: the host's monitors have been listed to it.
  bool firstMonitorList() { return !monitorsListed_.exchange(true); }

  // True the first time only: a reduction is logged once per session.
  bool firstReduction() { return !reductionLogged_.exchange(true); }

 private:
  const std::string id_;
  const std::shared_ptr<const Gate> gate_;
  std::atomic<Access> access_;
  std::atomic<bool> dropLogged_{false};
  mutable std::mutex mu_;
  FrameOptions options_;
  std::function<void(const FrameOptions&)> listener_;
  std::atomic<uint64_t> lastSentVersion_{0};
  std::atomic<Clock::rep> lastSentAt_{0};
  std::atomic<bool> reductionLogged_{false};
  std::optional<BacklogController> backlog_;
  std::optional<std::array<int64_t, 4>> videoArea_;
  std::optional<JpegLevel> backlogBounds_;
  std::optional<Clock::time_point> nextPacedFrame_;
  std::atomic<bool> monitorsListed_{false};
};

}  // namespace farlook::host
