// The WebSocket sessions over TLS: their read.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/net/server_ws_read.inc"

namespace farlook::signal::detail::ws {

template void WsSession<TlsStream>::doRead();
template void WsSession<TlsStream>::onRead(beast::error_code ec);

}  // namespace farlook::signal::detail::ws
