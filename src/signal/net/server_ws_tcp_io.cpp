// The WebSocket sessions over plain TCP: their read and their write.
#include "signal/net/server_ws_read.inc"
#include "signal/net/server_ws_write.inc"

namespace farlook::signal::detail::ws {

template void WsSession<beast::tcp_stream>::doRead();
template void WsSession<beast::tcp_stream>::onRead(beast::error_code ec);
template void WsSession<beast::tcp_stream>::doWrite();
template void WsSession<beast::tcp_stream>::onWrite(beast::error_code ec);
template void WsSession<beast::tcp_stream>::doClose();

}  // namespace farlook::signal::detail::ws
