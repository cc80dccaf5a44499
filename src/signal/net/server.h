#pragma once
// farlook-signal's network side: HTTP for the controller page, the WebSocket
// at /ws, optional TLS. Every connection is handed to a Hub; the whole server
// runs on the one thread that calls run().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "signal/hub/hub.h"
#include "signal/net/turn.h"

namespace farlook::signal {

struct ServerConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;           // 0: any free port
  std::filesystem::path webDir;   // empty: the source tree's web/ folder
  std::string certFile, keyFile;  // both set: TLS
  HubLimits limits;
  // Bytes queued for one WebSocket beyond which it counts as not keeping up.
  std::size_t writeQueueBytes = 1024 * 1024;
  // Open connections (HTTP and WebSocket) in all and per client address
  // (an IPv6 /64 counts as one); connections past either are closed at once.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerClient = 64;
  // The share of maxConnections that registered hosts may not take, kept for
  // controllers and page loads (limits.maxHosts, when set, overrides it).
  std::size_t reservePercent = 12;
  // TURN credentials handed to both sides of every session (off when empty).
  TurnConfig turn;
  // redis://HOST:PORT: one of several nodes sharing hosts through Redis;
  // empty: a single node that keeps everything in memory.
  std::string redisURL;
  // Half-open connections: accepted but not yet an open WebSocket (TLS
  // handshake, HTTP requests, the upgrade). Each has a few seconds for every
  // step; a client address past its cap is closed at once, and once all of
  // them are taken the oldest is closed to make room, so slow clients can
  // never fill the server's connection cap.
  // Per address: one browser with two tabs of the page needs more than 8
  // (its parallel fetches and idle keep-alive connections).
  std::size_t maxHalfOpen = 1024;
  std::size_t maxHalfOpenPerClient = 32;
  std::chrono::milliseconds handshakeDeadline = std::chrono::seconds(5);
};

// The web folder built into the program (the source tree's web/).
std::filesystem::path defaultWebDir();

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up TLS and binds the listening socket; false with error filled in.
  bool listen(std::string& error);
  uint16_t port() const;
  // "http://127.0.0.1:8080" or "https://..." (an IPv6 host in brackets).
  std::string url() const;
  // Serves until stop() is called.
  void run();
  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace farlook::signal
