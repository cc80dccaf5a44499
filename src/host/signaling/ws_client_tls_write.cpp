// The WebSocket client over TLS: its write.
#include "host/signaling/ws_client_write.inc"

namespace farlook::host::detail::wslink {

template void Client<TlsLink>::writeNext();

}  // namespace farlook::host::detail::wslink
