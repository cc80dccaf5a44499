#include "host/frame_loop.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "host/scale.h"

namespace farlook::host {

std::chrono::nanoseconds frameInterval(int64_t fps) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t rate = fps < 1 ? 1 : fps;
  const int64_t ns = kSecond / rate;
  // A timer cannot tick every 0 ns; the fastest it can go is every 1 ns.
  return std::chrono::nanoseconds(ns < 1 ? 1 : ns);
}

TickSchedule::TickSchedule(Clock::time_point start, std::chrono::nanoseconds interval)
    : start_(start), interval_(interval) {}

TickSchedule::Clock::time_point TickSchedule::next(Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  const int64_t due = elapsed.count() < 0 ? 0 : elapsed.count() / interval_.count();
  if (due > consumed_) {
    // Every multiple up to now is merged into this one tick.
    consumed_ = due;
    return now;
  }
  ++consumed_;
  return start_ + std::chrono::duration_cast<Clock::duration>(interval_ * consumed_);
}

std::vector<std::shared_ptr<webrtc::DataChannel>> pickTargets(Registry& registry) {
  std::vector<std::shared_ptr<webrtc::DataChannel>> targets;
  std::shared_lock lock(registry.peersMu);
  for (const auto& [id, entry] : registry.peers) {
    if (!entry || !entry->FramesDC) continue;
    const auto& dc = entry->FramesDC;
    if (dc->readyState() != webrtc::ReadyState::Open) continue;
    if (dc->bufferedAmount() >= kBackPressureLimit) continue;
    targets.push_back(dc);
  }
  return targets;
}

TickResult tickOnce(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop,
                    JpegEncoder& encoder) {
  const auto targets = pickTargets(registry);
  if (targets.empty()) return TickResult::NoTarget;

  auto captured = desktop.captureFrame();
  if (!captured) return TickResult::NoImage;
  auto source = std::make_shared<const platform::RGBAImage>(std::move(*captured));
  const auto image = scaleDown(std::move(source), settings.MaxWidth);
  if (!image || !encoder.encode(*image, settings.Quality)) return TickResult::EncodeFailed;

  // One copy per tick, shared by every send; nobody writes it afterwards,
  // so the stack may keep it after send returns.
  const auto bytes = encoder.bytes();
  const webrtc::SharedBytes frame =
      std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  for (const auto& dc : targets) {
    (void)dc->send(frame);
  }
  return TickResult::Sent;
}

void frameLoop(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop) {
  TickSchedule schedule(TickSchedule::Clock::now(), frameInterval(settings.FPS));
  JpegEncoder encoder;
  for (;;) {
    std::this_thread::sleep_until(schedule.next(TickSchedule::Clock::now()));
    try {
      (void)tickOnce(settings, registry, desktop, encoder);
    } catch (const std::exception&) {
      // Out of memory for a frame, say: skip the tick, the loop goes on.
    }
  }
}

}  // namespace farlook::host
