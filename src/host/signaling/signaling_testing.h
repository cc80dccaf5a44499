#pragma once
// For tests only: the program never calls these. They shorten the fixed
// periods of the signaling connection so that tests need not wait 20 seconds
// for a ping or 3 seconds for a reconnect, and let a test end the loop.
#include <atomic>
#include <chrono>

#include "host/signaling/signaling.h"

namespace farlook::host::testing {

struct Periods {
  std::chrono::milliseconds KeepAlive;    // between two pings
  std::chrono::milliseconds Pause;        // after each runSession
  std::chrono::milliseconds DialTimeout;  // for the whole dial
  // Silence after which an open connection counts as lost.
  std::chrono::milliseconds DeadLink = std::chrono::seconds(40);
};

// The program's own values.
Periods defaultPeriods();

// Replaces the periods for the connections started afterwards.
void setPeriods(const Periods& periods);

// signalingLoop that ends once stop is raised, checked after each pause.
void signalingLoopUntil(const SessionArgs& args, SignalHandlers& handlers, const std::atomic<bool>& stop);

}  // namespace farlook::host::testing
