#pragma once
// The signaling connection: registration, keep-alive, read loop, reconnects.
#include <string>

#include "host/signaling/signal_handlers.h"

namespace farlook::host {

struct SessionArgs {
  std::string ServerURL;
  std::string ID;
  std::string PIN;
  std::string OS;
  std::string HostName;
};

// One connection's whole life; returns when it cannot be made or a read fails.
void runSession(const SessionArgs& args, SignalHandlers& handlers);

// runSession for ever, 3 seconds apart. Never returns.
[[noreturn]] void signalingLoop(const SessionArgs& args, SignalHandlers& handlers);

}  // namespace farlook::host
