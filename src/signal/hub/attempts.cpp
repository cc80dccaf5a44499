#include "signal/hub/attempts.h"

#include <algorithm>

namespace farlook::signal {

Clock::duration lockoutAfter(int n, const AttemptPolicy& policy) {
  int beyond = n - policy.freeFailures;
  if (beyond <= 0) return Clock::duration::zero();
  Clock::duration lock = policy.firstLockout;
  for (int i = 1; i < beyond && lock < policy.maxLockout; ++i) lock *= 2;
  return std::min(lock, policy.maxLockout);
}

Clock::duration AttemptLimiter::lockedFor(const std::string& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return full(key, now) ? policy_.maxLockout : Clock::duration::zero();
  if (now - it->second.lastFailure >= policy_.forgetAfter && it->second.lockedUntil <= now) {
    records_.erase(it);
    return Clock::duration::zero();
  }
  return std::max(Clock::duration::zero(), it->second.lockedUntil - now);
}

Clock::duration AttemptLimiter::fail(const std::string& key, Clock::time_point now) {
  if (full(key, now)) return policy_.maxLockout;
  Record& r = records_[key];
  if (r.failures > 0 && now - r.lastFailure >= policy_.forgetAfter && r.lockedUntil <= now) r = Record{};
  r.failures += 1;
  r.lastFailure = now;
  const Clock::duration lock = lockoutAfter(r.failures, policy_);
  if (lock == Clock::duration::zero()) return lock;
  r.lockedUntil = now + lock;
  return lock;
}

void AttemptLimiter::succeed(const std::string& key) { records_.erase(key); }

void AttemptLimiter::forgive(const std::string& key, int n) {
  auto it = records_.find(key);
  if (it == records_.end() || n <= 0) return;
  Record& r = it->second;
  r.failures = std::max(r.failures - n, 0);
  // A record that ever locked keeps its lock-out time until it ages out.
  if (r.failures == 0 && r.lockedUntil == Clock::time_point{}) records_.erase(it);
}

bool AttemptLimiter::full(const std::string& key, Clock::time_point now) {
  if (records_.size() < policy_.maxKeys || records_.count(key)) return false;
  sweep(now);
  return records_.size() >= policy_.maxKeys;
}

int AttemptLimiter::failures(const std::string& key) const {
  auto it = records_.find(key);
  return it == records_.end() ? 0 : it->second.failures;
}

void AttemptLimiter::sweep(Clock::time_point now) {
  // Unlocked keys go first: they hold only free failures or spent lock-outs,
  // and forgetting them gives an attacker back at most the free failures.
  std::erase_if(records_, [&](const auto& kv) { return kv.second.lockedUntil <= now; });
}

}  // namespace farlook::signal
