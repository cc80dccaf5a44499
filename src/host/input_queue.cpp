#include "host/input_queue.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "host/input.h"

namespace farlook::host {

std::size_t inputCost(const InputEvent& event) {
  std::size_t characters = 0;
  for (char c : event.Text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;  // not a continuation byte
  return 1 + characters;
}

InputQueue::InputQueue(platform::Desktop& desktop, std::string road, std::size_t maxPending)
    : desktop_(desktop), road_(std::move(road)), max_(maxPending) {}

InputQueue::~InputQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool InputQueue::push(InputEvent event) {
  const std::size_t cost = inputCost(event);
  const bool release = event.Kind == "up" || event.Kind == "keyup";
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    const std::size_t limit = release ? 2 * max_ : max_;
    if (pending_ + cost > limit) {
      if (!dropping_) {
        log::line("input (" + road_ + "): backlog full, " + std::to_string(pending_) +
                  " characters pending; dropping events until it drains");
      }
      dropping_ = true;
      return false;
    }
    if (!worker_.joinable()) {
      // Started with the first event: a controller that only watches costs
      // no thread.
      try {
        worker_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        log::line("input (" + road_ + "): no thread for injection; event dropped");
        return false;
      }
    }
    pending_ += cost;
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
  return true;
}

bool InputQueue::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void InputQueue::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    InputEvent event = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    if (event.Kind == "text") {
      // One character at a time: a long text then gives its room back as it
      // is typed, and ending the queue waits for one character, not all.
      InputEvent one;
      one.Kind = "text";
      std::string_view rest = event.Text;
      while (!rest.empty()) {
        std::size_t n = 1;
        while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
        one.Text.assign(rest.substr(0, n));
        rest.remove_prefix(n);
        lock.unlock();
        injectInput(one, desktop_);
        lock.lock();
        if (stop_) return;
        --pending_;
      }
      --pending_;
    } else {
      lock.unlock();
      injectInput(event, desktop_);
      lock.lock();
      pending_ -= inputCost(event);
    }
    busy_ = false;
    if (queue_.empty()) {
      dropping_ = false;  // drained: the next run of drops is logged again
      idle_.notify_all();
    }
  }
}

}  // namespace farlook::host
