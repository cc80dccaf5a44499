#pragma once
// One road of remote input (the signaling socket, or the control channels)
// handed to a worker thread of its own, so that whoever receives an event
// never waits for its injection: typing text off the keyboard layout takes
// tens of milliseconds a character on X11. Events of one road are injected in
// the order they were pushed; the backlog is bounded.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/signal_msg.h"
#include "platform/desktop.h"

namespace farlook::host {

// What an event costs in the backlog: one, plus one per character of its
// text, since each character is injected on its own.
std::size_t inputCost(const InputEvent& event);

class InputQueue {
 public:
  // About two minutes of typing at the slowest measured rate (31 ms a
  // character), far beyond what a person types or pastes in one go.
  static constexpr std::size_t kMaxPending = 4096;

  // road names the queue in its log line.
  InputQueue(platform::Desktop& desktop, std::string road, std::size_t maxPending = kMaxPending);
  // Drops what is still pending and ends the worker.
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Never waits for injection. An event that does not fit the bound is
  // dropped (false), with one log line per run of drops; a release ("up",
  // "keyup") is taken beyond the bound up to twice it, so that no button or
  // key stays pressed because its release was dropped after its press.
  bool push(InputEvent event);

  // Waits until every event pushed so far has been injected (tests, and
  // nothing else, need this).
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  void work();

  platform::Desktop& desktop_;
  const std::string road_;
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<InputEvent> queue_;
  std::size_t pending_ = 0;  // cost of the queued events and the one being injected
  bool busy_ = false;
  bool stop_ = false;
  bool dropping_ = false;
  std::thread worker_;  // started by the first event
};

}  // namespace farlook::host
