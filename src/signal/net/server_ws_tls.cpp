// The WebSocket sessions over TLS: the upgrade (their read and write are in
// server_ws_tls_read.cpp and server_ws_tls_write.cpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/net/server_ws_accept.inc"

namespace farlook::signal::detail {

void openWebSocket(TlsStream&& stream, ServerState& shared, std::string address, Slot slot, HalfOpenRef halfOpen,
                   UpgradeRequest req) {
  ws::startWebSocket(std::move(stream), shared, std::move(address), std::move(slot), std::move(halfOpen),
                     std::move(req));
}

}  // namespace farlook::signal::detail
