// A data channel that records what it is sent, for tests that drive the host
// without a WebRTC stack.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace farlook::testsupport {

class RecordingChannel final : public webrtc::DataChannel {
 public:
  std::atomic<webrtc::ReadyState> State{webrtc::ReadyState::Open};
  std::atomic<uint64_t> MaxMessage{1073741823};

  webrtc::ReadyState readyState() const override { return State; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return MaxMessage; }
  bool send(const webrtc::SharedBytes& data) override {
    std::lock_guard lock(mu_);
    sent_.push_back(data);
    return true;
  }
  void onMessage(webrtc::MessageHandler) override {}

  std::vector<webrtc::SharedBytes> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The messages sent so far as text.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : sent()) out.emplace_back(m->begin(), m->end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<webrtc::SharedBytes> sent_;
};

}  // namespace farlook::testsupport
