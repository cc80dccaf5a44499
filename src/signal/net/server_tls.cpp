// The HTTP sessions over TLS, from the first byte and the handshake on.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/net/server_session.inc"

namespace farlook::signal::detail {

namespace ssl = net::ssl;

void serveTls(tcp::socket socket, ssl::context& tls, ServerState& shared, std::string address, Slot slot,
              HalfOpenRef halfOpen) {
  // TLS state and its buffers (some 70 KB) only once the client says
  // something: a client that connects and stays silent costs a socket.
  struct Waiting {
    tcp::socket socket;
    net::steady_timer deadline;
  };
  auto executor = socket.get_executor();
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(socket), net::steady_timer(executor)});
  auto giveUp = [weak = std::weak_ptr(waiting)] {
    if (auto w = weak.lock()) {
      beast::error_code ignored;
      w->socket.close(ignored);
    }
  };
  halfOpen->evict = giveUp;
  waiting->deadline.expires_after(shared.config.handshakeDeadline);
  waiting->deadline.async_wait([giveUp](beast::error_code tec) {
    if (!tec) giveUp();
  });
  waiting->socket.async_wait(tcp::socket::wait_read, [&tls, &shared, waiting, address = std::move(address),
                                                      slot = std::move(slot),
                                                      halfOpen = std::move(halfOpen)](beast::error_code wec) {
    waiting->deadline.cancel();
    if (wec || !waiting->socket.is_open()) return;
    auto stream = std::make_shared<TlsStream>(std::move(waiting->socket), tls);
    // The deadline counts from the accept, not from the first byte.
    beast::get_lowest_layer(*stream).expires_at(waiting->deadline.expiry());
    halfOpen->evict = [weak = std::weak_ptr(stream)] {
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
    };
    stream->async_handshake(ssl::stream_base::server, [&shared, stream, address, slot,
                                                       halfOpen](beast::error_code hec) {
      if (hec) return;
      std::make_shared<HttpSession<TlsStream>>(std::move(*stream), shared, address, slot, halfOpen)->start();
    });
  });
}

}  // namespace farlook::signal::detail
