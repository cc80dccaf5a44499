// The WebSocket sessions over TLS: their write and their close.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/net/server_ws_write.inc"

namespace farlook::signal::detail::ws {

template void WsSession<TlsStream>::doWrite();
template void WsSession<TlsStream>::onWrite(beast::error_code ec);
template void WsSession<TlsStream>::doClose();

}  // namespace farlook::signal::detail::ws
