#pragma once
// Keeps the host's notice window in step with the registry: shown with the
// number of controllers whose channels are open, gone when there are none.
// A watcher thread polls the registry twice a second; the window's button
// ends every session.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/registry.h"
#include "platform/notice.h"

namespace farlook::host {

inline constexpr std::chrono::milliseconds kNoticePoll{500};

// The sessions whose frames or control channel is open.
size_t openControllers(Registry& registry);

class NoticeWatcher {
 public:
  // endAll: what the button does (Sessions::endAll); called on the notice's thread.
  NoticeWatcher(Registry& registry, std::shared_ptr<platform::Notice> notice, std::function<void()> endAll,
                std::chrono::milliseconds poll = kNoticePoll);
  ~NoticeWatcher();
  NoticeWatcher(const NoticeWatcher&) = delete;
  NoticeWatcher& operator=(const NoticeWatcher&) = delete;

 private:
  void run();

  Registry& registry_;
  std::shared_ptr<platform::Notice> notice_;
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace farlook::host
