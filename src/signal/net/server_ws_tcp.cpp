// The WebSocket sessions over plain TCP: the upgrade (their read and write
// are in server_ws_tcp_io.cpp).
#include "signal/net/server_ws_accept.inc"

namespace farlook::signal::detail {

void openWebSocket(boost::beast::tcp_stream&& stream, ServerState& shared, std::string address, Slot slot,
                   HalfOpenRef halfOpen, UpgradeRequest req) {
  ws::startWebSocket(std::move(stream), shared, std::move(address), std::move(slot), std::move(halfOpen),
                     std::move(req));
}

}  // namespace farlook::signal::detail
