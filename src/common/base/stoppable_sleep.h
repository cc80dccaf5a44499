#pragma once
// Sleeps that a stop request cuts short, for the host's long-lived loops.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace farlook {

// Sleeps until due, or less when stop is requested first (or already was).
// True when stop was requested.
template <class Clock, class Duration>
bool sleepUntilOrStopped(const std::stop_token& stop, std::chrono::time_point<Clock, Duration> due) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(due);
    return false;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, due, [] { return false; });
  return stop.stop_requested();
}

template <class Rep, class Period>
bool sleepForOrStopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> d) {
  return sleepUntilOrStopped(stop, std::chrono::steady_clock::now() + d);
}

}  // namespace farlook
