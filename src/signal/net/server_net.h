#pragma once
// What the network side of farlook-signal shares between its translation
// units: the connection caps, the half-open set, and the entry points of the
// HTTP/WebSocket sessions. Asio only: Beast stays inside the session files,
// which compile apart (plain TCP and TLS), in parallel.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "signal/hub/hub.h"
#include "signal/net/server.h"
#include "signal/net/static_files.h"

namespace farlook::signal::detail {

// Open connections, in all and per client key, for the caps. Held by every
// connection, so it outlives whichever of them goes last.
struct Counters {
  std::size_t live = 0;
  std::unordered_map<std::string, std::size_t> perClient;
  std::size_t closedSinceTrim = 0;  // connections whose memory was freed
};

// Connections that are not yet an open WebSocket, oldest first.
class HalfOpen;
struct HalfOpenSet {
  std::list<HalfOpen*> fifo;
  std::unordered_map<std::string, std::size_t> perClient;
};

// One connection's place among the half-open ones, from its accept until its
// upgrade or its end. Whoever holds the stream at the moment sets evict, which
// closes it when the place is needed for a newer connection.
class HalfOpen {
 public:
  HalfOpen(std::shared_ptr<HalfOpenSet> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {
    it_ = set_->fifo.insert(set_->fifo.end(), this);
    ++set_->perClient[key_];
  }
  ~HalfOpen() { leave(); }
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;

  void leave() {
    if (!listed_) return;
    listed_ = false;
    set_->fifo.erase(it_);
    auto c = set_->perClient.find(key_);
    if (c != set_->perClient.end() && --c->second == 0) set_->perClient.erase(c);
  }
  // Leaves the set, then closes the connection.
  void evictNow() {
    auto fn = std::move(evict);
    leave();
    if (fn) fn();
  }

  std::function<void()> evict;

 private:
  std::shared_ptr<HalfOpenSet> set_;
  std::string key_;
  std::list<HalfOpen*>::iterator it_;
  bool listed_ = true;
};
using HalfOpenRef = std::shared_ptr<HalfOpen>;

// Registered hosts may fill the connection cap only up to its reserve, which
// is kept for controllers and page loads.
inline ServerConfig withHostCap(ServerConfig c) {
  if (c.limits.maxHosts == 0 && c.maxConnections > 0) {
    std::size_t reserve = std::max<std::size_t>(1, c.maxConnections * c.reservePercent / 100);
    c.limits.maxHosts = c.maxConnections > reserve ? c.maxConnections - reserve : 1;
  }
  return c;
}

struct ServerState {
  ServerConfig config;
  std::filesystem::path webRoot;
  std::optional<PageFiles> pages;  // made on the first page request
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<HalfOpenSet> halfOpen = std::make_shared<HalfOpenSet>();
  Hub hub;
  explicit ServerState(ServerConfig c) : config(withHostCap(std::move(c))), hub(config.limits) {
    if (config.turn.enabled())
      hub.setIceServers([turn = config.turn](std::string_view sid) {
        // The relay sees only a short tag of the session, enough to match log lines.
        return turnIceServersJSON(turn, sid.substr(0, 8));
      });
  }
};

// One open connection counted against the caps while it lives; the HTTP and
// WebSocket sessions of a connection share it.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Counters> counters, std::string key)
      : counters_(std::move(counters)), key_(std::move(key)) {
    ++counters_->live;
    ++counters_->perClient[key_];
  }
  ~ConnectionSlot() {
    --counters_->live;
    ++counters_->closedSinceTrim;
    auto it = counters_->perClient.find(key_);
    if (it != counters_->perClient.end() && --it->second == 0) counters_->perClient.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Counters> counters_;
  std::string key_;
};
using Slot = std::shared_ptr<ConnectionSlot>;

// Serve one accepted connection: HTTP requests for the page, upgraded to the
// WebSocket at /ws. serveTls first waits for the client's first byte, then
// does the TLS handshake, all within the handshake deadline.
void servePlain(boost::asio::ip::tcp::socket socket, ServerState& shared, std::string address, Slot slot,
                HalfOpenRef halfOpen);
void serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServerState& shared,
              std::string address, Slot slot, HalfOpenRef halfOpen);

}  // namespace farlook::signal::detail
