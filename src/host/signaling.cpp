// placeholder: replaced by the signaling connection work
#include "host/signaling.h"
#include <chrono>
#include <thread>
namespace farlook::host {
void runSession(const SessionArgs&, SignalHandlers&) {}
void signalingLoop(const SessionArgs& args, SignalHandlers& handlers) {
  for (;;) { runSession(args, handlers); std::this_thread::sleep_for(std::chrono::seconds(3)); }
}
}  // namespace farlook::host
