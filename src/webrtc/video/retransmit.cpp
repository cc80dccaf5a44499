#include "webrtc/video/retransmit.h"

#include <algorithm>

namespace farlook::webrtc {

void RetransmitBudget::setTargetKbps(uint32_t kbps) {
  limited_ = kbps > 0;
  bytesPerSecond_ = limits_.Share * static_cast<double>(kbps) * 1000.0 / 8.0;
}

double RetransmitBudget::burst() const {
  const double b = bytesPerSecond_ * std::chrono::duration<double>(limits_.BurstTime).count();
  return std::max(b, static_cast<double>(limits_.MinBurstBytes));
}

void RetransmitBudget::refill(Clock::time_point now) {
  if (tokens_ < 0) {
    tokens_ = burst();
    at_ = now;
    return;
  }
  if (now > at_) {
    tokens_ = std::min(burst(), tokens_ + bytesPerSecond_ * std::chrono::duration<double>(now - at_).count());
    at_ = now;
  }
}

double RetransmitBudget::tokens(Clock::time_point now) {
  refill(now);
  return tokens_;
}

void RetransmitBudget::onSent(Clock::time_point now, uint16_t seq, size_t bytes) {
  if (nextStartsKey_) {
    ++epoch_;
    nextStartsKey_ = false;
  }
  if (sent_.find(seq) == sent_.end()) order_.push_back(seq);
  sent_[seq] = Sent{now, bytes, epoch_, std::nullopt};
  while (order_.size() > limits_.History) {
    sent_.erase(order_.front());
    order_.pop_front();
  }
}

bool RetransmitBudget::allow(Clock::time_point now, uint16_t seq) {
  const auto it = sent_.find(seq);
  if (it == sent_.end()) return false;
  Sent& s = it->second;
  if (s.Epoch != epoch_ || now - s.At > limits_.MaxAge) return false;
  const auto gap = rtt_ ? std::max(*rtt_, limits_.MinResendGap) : limits_.MinResendGap;
  if (s.Resent && now - *s.Resent < gap) return false;
  if (limited_) {
    refill(now);
    if (tokens_ < static_cast<double>(s.Bytes)) return false;
    tokens_ -= static_cast<double>(s.Bytes);
  }
  s.Resent = now;
  return true;
}

}  // namespace farlook::webrtc
