#pragma once
// The WebSocket client of the signaling connection. Boost.Beast stays inside
// ws_client_tcp.cpp and ws_client_tls.cpp; this header does not include it. Every connection of the
// process runs on one I/O thread, made once: a reconnect makes no thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "host/signaling/signaling_url.h"

namespace farlook::host {

class WsClient {
 public:
  virtual ~WsClient() = default;

  // Messages longer than this end the connection (close code 1009): far
  // above any real SDP, and it bounds what one message can make us hold.
  static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

  // Dials target, through proxy when one is given: TCP (and the CONNECT
  // tunnel), TLS for wss, then the upgrade, all within timeout. On failure
  // returns nullptr and sets error to the description of the fault (also
  // when the I/O thread cannot be made; the next dial tries again).
  // Once open, a connection on which nothing arrives for deadLink (not even
  // the pong to the WebSocket ping sent halfway through) counts as lost.
  // A stop request ends the dial at once, as a failure.
  static std::unique_ptr<WsClient> dial(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                        std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                        std::string& error, std::stop_token stop = {});

  // Waits for one whole message, text or binary. Pings and close frames from
  // the server are answered while it waits. False, with the description of
  // the fault, once the connection is lost.
  virtual bool read(std::string& payload, std::string& error) = 0;

  // Queues one text message. The returned function never waits for the
  // network, may be called from any thread, and drops its message once the
  // connection has been closed; it may outlive this object.
  using Sender = std::function<void(std::string payload)>;
  virtual Sender sender() = 0;

  // Calls tick every period, the first time one period from now, until the
  // connection is closed. Ticks that fall due while one runs are not made up.
  // tick runs on the I/O thread and must not wait.
  virtual void every(std::chrono::milliseconds period, std::function<void()> tick) = 0;

  // Closes the socket without a closing handshake; the periodic tick and
  // every send after it are dropped.
  virtual void close() = 0;
};

}  // namespace farlook::host
