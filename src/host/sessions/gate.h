#pragma once
// What the person at the desktop decided about controllers, shared by the
// sessions, the notice and the prompt: whether each new controller must be
// allowed first, whether every controller only watches, and whether new
// controllers are refused for a while after "End all sessions".
#include <atomic>
#include <chrono>
#include <mutex>

namespace farlook::host {

// How long a new controller waits for the person's answer.
inline constexpr std::chrono::seconds kAnswerTimeout{30};
// How long "End all sessions" keeps new controllers out, unless the person
// allows them again sooner.
inline constexpr std::chrono::minutes kRefuseAfterEnd{10};

class Gate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Gate(bool confirm = false) : confirm_(confirm) {}

  bool confirm() const { return confirm_.load(); }
  void setConfirm(bool on) { confirm_.store(on); }

  bool viewOnly() const { return viewOnly_.load(); }
  void setViewOnly(bool on) { viewOnly_.store(on); }

  void refuseUntil(Clock::time_point until) {
    std::lock_guard lock(mu_);
    refuseUntil_ = until;
  }
  void allowAgain() { refuseUntil(Clock::time_point::min()); }
  bool refusing(Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mu_);
    return now < refuseUntil_;
  }

 private:
  std::atomic<bool> confirm_;
  std::atomic<bool> viewOnly_{false};
  mutable std::mutex mu_;
  Clock::time_point refuseUntil_ = Clock::time_point::min();
};

}  // namespace farlook::host
