#pragma once
// What several farlook-signal nodes share: which node holds each online host
// ID (with its PIN hash), the failed-attempt counters, which nodes are alive,
// and a mailbox per node for messages of sessions whose host and controller
// sit on different nodes. One node alone needs none of it: the hub runs
// without a Directory then. The Redis implementation is in
// redis_directory.cpp.
//
// Every call returns at once and never waits for the shared store: an answer
// comes later, through the callback, on the hub's thread (a test's directory
// may call back before the call returns). An answer of nullopt means the
// store is out of reach or too slow just now; the hub then serves what it can
// decide alone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/hub/attempts.h"

namespace boost::asio {
class io_context;
}

namespace farlook::signal {

struct HostEntry {
  std::string node;  // the node that holds the host's connection
  std::string hash;
  std::string os, name;
};

// What a controller's login is decided on, read in one go.
struct LoginFacts {
  Clock::duration addressLock{}, idLock{}, lookupLock{};
  int pairFailures = 0;  // the address's failures on this ID
  std::optional<HostEntry> host;
  // A check whose turn on a locked ID has come on this node: how long it
  // must still wait for the ID's turn among all nodes (zero: it has it).
  Clock::duration turnWait{};
};

// The outcome of claiming an ID for a host of this node.
struct ClaimResult {
  // wait: online with a hash to compare while the ID is locked out, so the
  // check waits for its turn (then it is asked again with paced set).
  enum Kind { claimed, inUse, locked, wait } kind = claimed;
  std::string previousNode;  // claimed: the node that held the ID before ("" when none)
  Clock::duration lock{};    // locked, wait: how long
};

// Names of the failure counters, as the hub keeps them.
struct AttemptKeys {
  std::string address, id, pair, lookup;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // This node's name, unique among the live nodes.
  virtual const std::string& node() const = 0;

  // Claims id for a host of this node unless it is online with another hash,
  // or the address (or, for an address that failed on it often enough, the
  // ID) is locked out.
  virtual void claim(const std::string& id, const HostEntry& entry, const AttemptKeys& keys,
                     const AttemptPolicy& policy, bool paced, std::function<void(std::optional<ClaimResult>)> done) = 0;
  // Forgets the ID if this node still holds it.
  virtual void release(const std::string& id) = 0;
  // paced: the check's turn on this node has come; it also takes the ID's
  // turn among all nodes (one per interval), or is told how long to wait.
  virtual void loginFacts(const std::string& id, const AttemptKeys& keys, bool paced, Clock::duration interval,
                          std::function<void(std::optional<LoginFacts>)> done) = 0;

  // One failure under each key (each with its policy), counted the same on
  // every node; done gets the longest lock-out they start.
  virtual void fail(std::vector<std::pair<std::string, AttemptPolicy>> keys,
                    std::function<void(std::optional<Clock::duration>)> done) = 0;
  // The right PIN: the pair's failures are taken back from the address, the
  // pair is cleared, and the ID too while its failures are still free.
  virtual void rightPin(const AttemptKeys& keys, const AttemptPolicy& policy) = 0;
  // A lock-out this node knows of (set through the store or, while it was
  // away, counted here), written back should the store lose it.
  virtual void keepLock(const std::string& key, Clock::duration left, int failures, const AttemptPolicy& policy) = 0;

  // Delivers payload to node's mailbox, once at most: a message that may
  // have reached the store is never sent again.
  virtual void send(const std::string& node, const std::string& payload) = 0;
  // Starts receiving this node's mail; handler runs on the hub's thread.
  virtual bool start(std::function<void(std::string)> handler, std::string& error) = 0;
  // Called every second: refreshes this node's entries (writing back those
  // the store lost) and its sign of life; watch names nodes this one shares
  // sessions with, and gone gets those among them that have died.
  virtual void heartbeat(std::vector<std::string> watch, std::function<void(std::vector<std::string>)> gone) = 0;
  virtual void stop() = 0;
};

// redis://HOST:PORT, served on io (the hub's thread); nullptr with error
// filled in when Redis cannot be reached at start.
std::unique_ptr<Directory> connectRedisDirectory(const std::string& url, boost::asio::io_context& io,
                                                 std::string& error);

}  // namespace farlook::signal
