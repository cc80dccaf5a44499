#pragma once
// The relay between hosts and controllers: registration, controller
// authentication with failed-attempt limits, sessions, and the routing of
// messages within a session. No networking here: the server hands every
// connection over as a Peer and feeds the hub its messages, all on one thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "signal/hub/attempts.h"
#include "signal/hub/directory.h"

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
  // The same for a connection turned away before it was let in: it keeps
  // its place only briefly for the closing handshake.
  virtual void closeSoon(uint16_t code, std::string reason) { close(code, std::move(reason)); }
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
  // While an ID is locked out by its failures, its PIN is checked at most once
  // per idCheckInterval from all addresses together: each check waits for its
  // turn (at most idCheckQueue wait, the fewest failures first) instead of
  // being refused, so a guessing crowd slows the rightful user down without
  // shutting them out. An address is held by the ID's lock-out outright only
  // once its own failures on that ID pass attempts.freeFailures.
  Clock::duration idCheckInterval = std::chrono::seconds(1);
  std::size_t idCheckQueue = 10;
  // Registered hosts per client address (an IPv6 /64 counts as one), per
  // network (IPv4 /24, IPv6 /48) and in all (0: no cap). Hosts stay connected
  // for good, so these sit below the connection caps: a crowd of idle hosts
  // must leave room for controllers and page loads.
  std::size_t hostsPerClient = 16;
  std::size_t hostsPerNetwork = 64;
  std::size_t maxHosts = 0;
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
inline constexpr uint16_t tooManyHosts = 4429;  // reason "too many hosts"
inline constexpr uint16_t hostBusy = 4503;
inline constexpr uint16_t unavailable = 4503;  // reason "service unavailable": the shared store is away
}  // namespace closecode

// The key under which failures of a client address are counted: the address
// itself for IPv4, its /64 network for IPv6 (one subscriber's usual share).
std::string clientKey(std::string_view address);
// The network an address belongs to, for caps that a crowd of neighbouring
// addresses must not get around: its /24 for IPv4, its /48 for IPv6.
std::string networkKey(std::string_view address);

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
  // address the client's IP address in text form. A connection that is let
  // through may still wait for its verdict (the shared store, or its turn on
  // a guessed ID); until then its messages go nowhere.
  Opened open(std::shared_ptr<Peer> peer, std::string_view query, std::string_view address, Clock::time_point now);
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
  // Runs a job on the hub's thread after a delay (the server's timers); a
  // hub without one runs paced checks at once.
  // The job is given the time it runs at.
  void setScheduler(std::function<void(Clock::duration, std::function<void(Clock::time_point)>)> f) {
    schedule_ = std::move(f);
  }

  // Shares registrations, failure counters and sessions with other nodes
  // (none by default: one node alone). Set before the first connection.
  void setDirectory(Directory* directory) { directory_ = directory; }
  // One message from another node's hub, through the directory.
  void relayed(std::string_view payload);
  // Every second, with a directory: the heartbeat, and the end of the
  // sessions that ran through nodes that died.
  void beat();

  bool hostOnline(std::string_view id) const;
  std::size_t sessionCount() const { return sessions_.size(); }
  std::size_t hostCount() const { return hosts_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  struct Conn {
    std::shared_ptr<Peer> peer;
    bool isHost = false;
    bool pending = false;     // waiting for its verdict
    bool paced = false;       // its turn on a locked ID has come
    bool holdsPlace = false;  // a pending new host, counted in the host caps
    std::string hostID;       // the ID registered or reached
    std::string hash;         // pending only: the PIN hash to check
    std::string os, name;     // pending hosts only
    std::string sessionID;    // controllers only
    std::string address;      // for log lines
    std::string remoteNode;   // controllers whose host is on another node
    Bucket bucket;
    bool closing = false;
  };
  struct HostRec {
    uint64_t conn = 0;
    std::string hash;
    std::string os, name;
    std::string client, network;  // where it registered from, for the caps
    std::set<uint64_t> controllers;
    std::set<std::string> remoteSessions;  // of controllers on other nodes
  };
  struct RemoteSession {
    std::string node, hostID;
  };
  // Checks of a locked ID waiting for their turn.
  struct Waiting {
    uint64_t conn;
    int failures;  // the address's own on this ID beyond a first typo: fewer go first
    uint64_t order;
  };
  struct PaceQueue {
    Clock::time_point nextTurn{};
    std::vector<Waiting> waiting;
    bool timerSet = false;
  };

  Opened openHost(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash, std::string os,
                  std::string name, std::string_view address, Clock::time_point now);
  Opened openController(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash,
                        std::string_view address, Clock::time_point now);
  void checkController(uint64_t connID, Clock::time_point now);
  void checkHost(uint64_t connID, Clock::time_point now);
  // Runs a check again once its turn has come.
  void resume(uint64_t connID, Clock::time_point now);
  void decideController(uint64_t connID, std::optional<LoginFacts> facts, Clock::time_point now);
  void joinLocal(uint64_t connID, Clock::time_point now);
  void claimed(uint64_t connID, const std::string& id, std::optional<ClaimResult> result, Clock::time_point now);
  void registerHost(uint64_t connID, const std::string& previousNode);
  // A check of a locked ID waits for its turn (or is refused when too many wait).
  void wait(uint64_t connID, const std::string& id, int failures, Clock::time_point now);
  void nextTurn(const std::string& id, Clock::time_point now);
  void hostMessage(uint64_t id, Conn& c, std::string_view payload);
  void controllerMessage(uint64_t id, Conn& c, std::string_view payload);
  bool take(Conn& c, Clock::time_point now);
  LoginFacts localFacts(const std::string& id, const std::string& addrKey, Clock::time_point now);
  // A wrong PIN (or hash) for id from addrKey; done gets the lock-out it starts.
  void wrongPin(const std::string& id, const std::string& addrKey, Clock::time_point now,
                std::function<void(Clock::duration)> done);
  void offlineLookup(const std::string& addrKey, Clock::time_point now, std::function<void(Clock::duration)> done);
  // The right PIN for id from addrKey.
  void rightPin(const std::string& id, const std::string& addrKey);
  // Refuses a connection that is waiting for its verdict.
  void refusePending(uint64_t connID, uint16_t code, const std::string& reason, Clock::duration retry = {});
  void dropControllers(HostRec& host, const std::string& reason);
  void endSession(uint64_t id, Conn& c);
  void cut(uint64_t id, uint16_t code, const std::string& reason);
  void openRemoteController(uint64_t connID, const HostEntry& host, Clock::time_point now);
  void dropRemoteSessions(HostRec& host);
  void nodesGone(const std::vector<std::string>& nodes);
  bool hostPlaceFree(const std::string& client, const std::string& network) const;
  void takeHostPlace(const std::string& client, const std::string& network);
  void freeHostPlace(const std::string& client, const std::string& network);
  std::string mail(std::string_view kind, std::string_view sid, std::string_view id, std::string_view msg = {},
                   std::string_view ice = {});
  AttemptKeys keys(const std::string& id, const std::string& addrKey) const;
  uint64_t add(Conn c);

  HubLimits limits_;
  std::function<void(std::string_view)> log_;
  std::function<std::string(std::string_view)> iceServers_;
  std::function<void(Clock::duration, std::function<void(Clock::time_point)>)> schedule_;
  // This node's own counts; with a directory they stand in while it is away
  // and keep what it lost.
  AttemptLimiter byID_;
  AttemptLimiter byAddress_;
  AttemptLimiter byPair_;  // "ID|address": the address's failures on the ID
  AttemptLimiter lookups_;
  uint64_t nextID_ = 1;
  uint64_t nextOrder_ = 1;
  uint64_t nextMail_ = 1;
  std::unordered_map<uint64_t, Conn> conns_;
  std::unordered_map<std::string, HostRec> hosts_;      // by normalised ID
  std::unordered_map<std::string, uint64_t> sessions_;  // session id -> controller
  std::unordered_map<std::string, PaceQueue> pace_;     // by ID
  std::unordered_map<std::string, std::size_t> hostsByClient_, hostsByNetwork_;
  std::size_t hostPlaces_ = 0;  // registered hosts and pending new ones
  Directory* directory_ = nullptr;
  std::unordered_map<std::string, RemoteSession> remoteSessions_;  // of local hosts
  // Mail already taken, so that a message the store hands over twice acts once.
  std::unordered_set<std::string> seenMail_;
  std::deque<std::string> seenOrder_;
};

}  // namespace farlook::signal
