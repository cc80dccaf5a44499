// The WebSocket client over plain TCP: its read and its write.
#include "host/signaling/ws_client_read.inc"
#include "host/signaling/ws_client_write.inc"

namespace farlook::host::detail::wslink {

template bool Client<PlainLink>::read(std::string& payload, std::string& error);
template void Client<PlainLink>::writeNext();

}  // namespace farlook::host::detail::wslink
