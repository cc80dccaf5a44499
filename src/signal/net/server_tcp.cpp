// The HTTP sessions over plain TCP.
#include "signal/net/server_session.inc"

namespace farlook::signal::detail {

void servePlain(tcp::socket socket, ServerState& shared, std::string address, Slot slot, HalfOpenRef halfOpen) {
  std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared, std::move(address),
                                                   std::move(slot), std::move(halfOpen))
      ->start();
}

}  // namespace farlook::signal::detail
