#pragma once
// The relay between hosts and controllers: registration, controller
// authentication with failed-attempt limits, sessions, and the routing of
// messages within a session. No networking here: the server hands every
// connection over as a Peer and feeds the hub its messages, all on one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "signal/attempts.h"
#include "signal/directory.h"

namespace farlook::signal {

// One WebSocket connection as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message; false (and nothing queued) when the connection
  // is closing or its write queue is full.
  virtual bool send(std::string text) = 0;
  // Writes what is already queued, then closes with code and reason. Nothing
  // more is read from the connection or queued on it.
  virtual void close(uint16_t code, std::string reason) = 0;
};

struct HubLimits {
  std::size_t controllerMessageBytes = 64 * 1024;
  std::size_t hostMessageBytes = 1024 * 1024;
  // Token buckets: a steady rate and the burst allowed on top of it.
  double controllerMessagesPerSecond = 50;
  double controllerBurst = 100;
  double hostMessagesPerSecond = 500;
  double hostBurst = 1000;
  std::size_t controllersPerHost = 32;
  // Wrong PINs, per ID, per client address and per pair of the two.
  AttemptPolicy attempts;
  // Controllers asking for IDs that are not online, per client address: more
  // lenient than wrong PINs, but enough to make scanning for online IDs slow.
  AttemptPolicy offlineLookups{.freeFailures = 20};
};

// Close codes of the private-use range, named after the nearest HTTP status.
// Each goes with a JSON "error" message and a reason text.
namespace closecode {
inline constexpr uint16_t badRequest = 4400;
inline constexpr uint16_t wrongPin = 4401;
inline constexpr uint16_t hostOffline = 4404;
inline constexpr uint16_t tooSlow = 4408;
inline constexpr uint16_t idInUse = 4409;
inline constexpr uint16_t gone = 4410;
inline constexpr uint16_t tooLarge = 4413;
inline constexpr uint16_t lockedOut = 4423;
inline constexpr uint16_t tooManyMessages = 4429;
inline constexpr uint16_t hostBusy = 4503;
}  // namespace closecode

// The key under which failures of a client address are counted: the address
// itself for IPv4, its /64 network for IPv6 (one subscriber's usual share).
std::string clientKey(std::string_view address);

// An ID as typed or registered: dashes and blanks removed, ASCII letters in
// upper case.
std::string normalizeID(std::string_view id);

class Hub {
 public:
  explicit Hub(HubLimits limits = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  struct Opened {
    uint64_t id = 0;  // 0: refused; the peer has been told why and is closing
    std::size_t maxMessageBytes = 0;
  };
  // A new WebSocket on /ws. query is the request's query without "?",
  // address the client's IP address in text form.
  Opened open(std::shared_ptr<Peer> peer, std::string_view query, std::string_view address,
              Clock::time_point now);
  // One whole message of connection id.
  void message(uint64_t id, std::string_view payload, Clock::time_point now);
  // Connection id sent a message over its size limit.
  void oversized(uint64_t id);
  // Connection id is gone (closed by either side, or broken).
  void closed(uint64_t id);

  // Where the connection-event lines go (the program's log by default).
  void setLogger(std::function<void(std::string_view)> logger) { log_ = std::move(logger); }
  // The "iceServers" array (JSON text) handed to both sides of a new session,
  // or empty for none; unset by default.
  void setIceServers(std::function<std::string(std::string_view sessionID)> f) { iceServers_ = std::move(f); }

  // Shares registrations, failure counters and sessions with other nodes
  // (none by default: one node alone). Set before the first connection.
  void setDirectory(Directory* directory) { directory_ = directory; }
  // One message from another node's hub, through the directory.
  void relayed(std::string_view payload);

  bool hostOnline(std::string_view id) const;
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  struct Conn {
    std::shared_ptr<Peer> peer;
    bool isHost = false;
    std::string hostID;     // the ID registered or reached
    std::string sessionID;  // controllers only
    std::string address;    // for log lines
    std::string remoteNode; // controllers whose host is on another node
    Bucket bucket;
    bool closing = false;
  };
  struct HostRec {
    uint64_t conn = 0;
    std::string hash;
    std::string os, name;
    std::set<uint64_t> controllers;
    std::set<std::string> remoteSessions;  // of controllers on other nodes
  };
  struct RemoteSession {
    std::string node, hostID;
  };

  Opened openHost(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash,
                  std::string os, std::string name, std::string_view address, Clock::time_point now);
  Opened openController(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash,
                        std::string_view address, Clock::time_point now);
  void hostMessage(uint64_t id, Conn& c, std::string_view payload);
  void controllerMessage(uint64_t id, Conn& c, std::string_view payload);
  bool take(Conn& c, Clock::time_point now);
  Clock::duration idLockFor(const std::string& id, const std::string& addrKey, Clock::time_point now);
  // A wrong PIN (or hash) for id from addrKey; returns the lock-out it starts.
  Clock::duration wrongPin(const std::string& id, const std::string& addrKey, Clock::time_point now);
  // The right PIN for id from addrKey.
  void rightPin(const std::string& id, const std::string& addrKey);
  void dropControllers(HostRec& host, const std::string& reason);
  void endSession(uint64_t id, Conn& c);
  void cut(uint64_t id, uint16_t code, const std::string& reason);
  uint64_t addController(std::shared_ptr<Peer> peer, const std::string& hostID, const std::string& sid,
                         std::string_view address, std::string remoteNode, Clock::time_point now);
  Opened openRemoteController(std::shared_ptr<Peer> peer, const std::string& id, const HostEntry& host,
                              std::string_view address);
  void dropRemoteSessions(HostRec& host);
  // Failure counters: the directory's when there is one, else this node's.
  Clock::duration lockedFor(AttemptLimiter& limiter, const std::string& key, Clock::time_point now);
  Clock::duration fail(AttemptLimiter& limiter, const std::string& key, Clock::time_point now);
  int failures(AttemptLimiter& limiter, const std::string& key);
  void succeed(AttemptLimiter& limiter, const std::string& key);
  void forgive(AttemptLimiter& limiter, const std::string& key, int n);
  std::string sharedKey(const AttemptLimiter& limiter, const std::string& key) const;
  uint64_t add(Conn c);

  HubLimits limits_;
  std::function<void(std::string_view)> log_;
  std::function<std::string(std::string_view)> iceServers_;
  AttemptLimiter byID_;
  AttemptLimiter byAddress_;
  AttemptLimiter byPair_;  // "ID|address": which addresses the ID's lock-out holds
  AttemptLimiter lookups_;
  uint64_t nextID_ = 1;
  std::unordered_map<uint64_t, Conn> conns_;
  std::unordered_map<std::string, HostRec> hosts_;        // by normalised ID
  std::unordered_map<std::string, uint64_t> sessions_;    // session id -> controller
  Directory* directory_ = nullptr;
  std::unordered_map<std::string, RemoteSession> remoteSessions_;  // of local hosts
};

}  // namespace farlook::signal
