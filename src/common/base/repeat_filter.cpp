#include "common/base/repeat_filter.h"

#include <iterator>

namespace farlook::webrtc {

std::optional<uint64_t> RepeatFilter::admit(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end()) {
    if (now - it->second.Written < interval_) {
      ++it->second.LeftOut;
      return std::nullopt;
    }
    const uint64_t leftOut = it->second.LeftOut;
    it->second = Seen{now, 0};
    return leftOut;
  }
  if (seen_.size() >= kMaxKeys) {
    // Forget the keys whose interval has passed; if none has, the oldest.
    for (auto i = seen_.begin(); i != seen_.end();)
      i = now - i->second.Written >= interval_ ? seen_.erase(i) : std::next(i);
    if (seen_.size() >= kMaxKeys) {
      auto oldest = seen_.begin();
      for (auto i = seen_.begin(); i != seen_.end(); ++i)
        if (i->second.Written < oldest->second.Written) oldest = i;
      seen_.erase(oldest);
    }
  }
  seen_.emplace(key, Seen{now, 0});
  return 0;
}

}  // namespace farlook::webrtc
