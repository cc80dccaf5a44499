#pragma once
// Runs a release when the scope is left, whichever way. Guards made one after
// another run in the reverse order, which is the order releases must take.
#include <utility>

namespace farlook::platform::windows {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace farlook::platform::windows
