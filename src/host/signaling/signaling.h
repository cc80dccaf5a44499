#pragma once
// The signaling connection: registration, keep-alive, read loop, reconnects.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "host/signaling/signal_handlers.h"

namespace farlook::host {

class StunCheck;

// The public STUN servers the host's sessions are configured with.
std::vector<std::string> publicStunServers();

struct SessionArgs {
  std::string ServerURL;
  std::string ID;
  std::string PIN;
  std::string OS;
  std::string HostName;
};

// The fixed periods of the connection. The host runs with these values;
// tests shorten them.
struct SignalingTimings {
  std::chrono::milliseconds KeepAlive = std::chrono::seconds(20);    // between two pings
  std::chrono::milliseconds Pause = std::chrono::seconds(3);         // after each connection
  std::chrono::milliseconds DialTimeout = std::chrono::seconds(45);  // for the whole dial
  // Silence after which an open connection counts as lost; a WebSocket ping
  // goes out halfway through, so a live server always answers in time.
  std::chrono::milliseconds DeadLink = std::chrono::seconds(40);
};

// One connection's whole life; returns when it cannot be made or a read
// fails, or as soon as stop is requested (the dial or the open connection is
// then ended, and neither logged as a fault nor undone as a lost
// connection). Sessions are given the STUN servers stun chooses, or every
// public one without it.
void runSession(const SessionArgs& args, SignalHandlers& handlers, const SignalingTimings& timings = {},
                std::stop_token stop = {}, StunCheck* stun = nullptr);

// runSession again and again, timings.Pause apart, until stop is requested;
// a stop during the pause cuts it short.
void signalingLoop(const SessionArgs& args, SignalHandlers& handlers, std::stop_token stop,
                   const SignalingTimings& timings = {}, StunCheck* stun = nullptr);

}  // namespace farlook::host
