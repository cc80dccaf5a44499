#pragma once
// What several farlook-signal nodes share: which node holds each online host
// ID (with its PIN hash), the failed-attempt counters, and a mailbox per node
// for messages of sessions whose host and controller sit on different nodes.
// One node alone needs none of it: the hub runs without a Directory then.
// The Redis implementation is in redis_directory.cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signal/attempts.h"

namespace farlook::signal {

struct HostEntry {
  std::string node;  // the node that holds the host's connection
  std::string hash;
  std::string os, name;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // This node's name, unique among the live nodes.
  virtual const std::string& node() const = 0;

  // Registers entry (node() as its node) unless the ID is online with
  // another hash. On success previousNode holds the node that held the ID
  // before (empty when none), so it can let its connection go.
  virtual bool claim(const std::string& id, const HostEntry& entry, std::string& previousNode) = 0;
  // Forgets the ID if this node still holds it.
  virtual void release(const std::string& id) = 0;
  virtual std::optional<HostEntry> lookup(const std::string& id) = 0;

  // Failed attempts under key, counted the same on every node.
  virtual Clock::duration lockedFor(const std::string& key, const AttemptPolicy& policy) = 0;
  virtual Clock::duration fail(const std::string& key, const AttemptPolicy& policy) = 0;
  virtual int failures(const std::string& key) = 0;
  virtual void succeed(const std::string& key) = 0;
  // Takes back n failures under key; a lock-out in force stays.
  virtual void forgive(const std::string& key, int n) = 0;

  // Delivers payload to node's mailbox; the receiving node's hub gets it
  // through the handler given to start().
  virtual void send(const std::string& node, const std::string& payload) = 0;
  // Starts receiving this node's mail; handler runs on the hub's thread
  // (post puts a job on it).
  virtual bool start(std::function<void(std::string)> handler,
                     std::function<void(std::function<void()>)> post, std::string& error) = 0;
  // Refreshes the expiry of this node's entries (writing back those the
  // shared store lost); called every second. A node that stops calling it
  // (it died) loses them within its expiry.
  virtual void heartbeat() = 0;
  virtual void stop() = 0;
};

// The lock-out a policy gives after n failures (zero while they are free).
Clock::duration lockoutAfter(int n, const AttemptPolicy& policy);

// redis://HOST:PORT; nullptr with error filled in when it cannot connect.
std::unique_ptr<Directory> connectRedisDirectory(const std::string& url, std::string& error);

}  // namespace farlook::signal
