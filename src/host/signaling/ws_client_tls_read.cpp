// The WebSocket client over TLS: its read.
#include "host/signaling/ws_client_read.inc"

namespace farlook::host::detail::wslink {

template bool Client<TlsLink>::read(std::string& payload, std::string& error);

}  // namespace farlook::host::detail::wslink
