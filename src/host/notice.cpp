#include "host/notice.h"

#include <shared_mutex>
#include <utility>
#include <vector>

namespace farlook::host {

size_t openControllers(Registry& registry) {
  std::vector<std::shared_ptr<const PeerEntry>> entries;
  {
    std::shared_lock lock(registry.peersMu);
    entries.reserve(registry.peers.size());
    for (const auto& [id, entry] : registry.peers) entries.push_back(entry);
  }
  // The channels are asked outside the lock: their state comes from the stack.
  size_t open = 0;
  for (const auto& entry : entries) {
    const auto isOpen = [](const std::shared_ptr<webrtc::DataChannel>& dc) {
      return dc && dc->readyState() == webrtc::ReadyState::Open;
    };
    if (entry && (isOpen(entry->FramesDC) || isOpen(entry->CtrlDC))) ++open;
  }
  return open;
}

NoticeWatcher::NoticeWatcher(Registry& registry, std::shared_ptr<platform::Notice> notice,
                             std::function<void()> endAll, std::chrono::milliseconds poll)
    : registry_(registry), notice_(std::move(notice)), poll_(poll) {
  if (!notice_) notice_ = std::make_shared<platform::NullNotice>();
  notice_->onStop(std::move(endAll));
  thread_ = std::thread([this] { run(); });
}

NoticeWatcher::~NoticeWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  notice_->onStop({});
  notice_->hide();
}

void NoticeWatcher::run() {
  size_t shown = 0;
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const size_t count = openControllers(registry_);
    if (count != shown) {
      if (count > 0) {
        notice_->show(count);
      } else {
        notice_->hide();
      }
      shown = count;
    }
    lock.lock();
    cv_.wait_for(lock, poll_, [&] { return stop_; });
  }
}

}  // namespace farlook::host
