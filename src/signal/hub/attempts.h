#pragma once
// Failed-attempt accounting with a growing lock-out, kept per key (a device ID
// or a client address). Pure logic: the caller passes the time, so tests can
// drive the clock.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace farlook::signal {

using Clock = std::chrono::steady_clock;

struct AttemptPolicy {
  // Failures allowed before the first lock-out.
  int freeFailures = 5;
  // The lock-out after the first failure beyond the free ones; it doubles with
  // every further failure, up to maxLockout.
  Clock::duration firstLockout = std::chrono::seconds(2);
  Clock::duration maxLockout = std::chrono::hours(1);
  // A key with no failure for this long starts afresh.
  Clock::duration forgetAfter = std::chrono::hours(24);
  // Keys kept at most; past that, stale and unlocked keys are swept, and if the
  // table is still full new keys are refused (failing closed).
  std::size_t maxKeys = 65536;
};

// The lock-out that the n-th failure in a row starts: none for the free ones,
// then firstLockout, doubling with each further one up to maxLockout.
Clock::duration lockoutAfter(int n, const AttemptPolicy& policy);

class AttemptLimiter {
 public:
  explicit AttemptLimiter(AttemptPolicy policy = {}) : policy_(policy) {}

  // Time left of the key's lock-out; zero when it may try now. A key that is
  // not yet known while the table is full counts as locked for maxLockout.
  Clock::duration lockedFor(const std::string& key, Clock::time_point now);

  // Counts one failure; returns the lock-out it starts (zero while failures
  // are still free).
  Clock::duration fail(const std::string& key, Clock::time_point now);

  // A success clears the key's record.
  void succeed(const std::string& key);

  // Takes back n of the key's failures (a lock-out in force stays); the
  // record goes once none are left.
  void forgive(const std::string& key, int n);

  int failures(const std::string& key) const;

  const AttemptPolicy& policy() const { return policy_; }

 private:
  struct Record {
    int failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point lockedUntil{};
  };
  // True when key is not in the table and there is no room for it.
  bool full(const std::string& key, Clock::time_point now);
  void sweep(Clock::time_point now);

  AttemptPolicy policy_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace farlook::signal
