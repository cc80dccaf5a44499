// The WebSocket client over TLS: its dial (its read and its write are in
// ws_client_tls_read.cpp and ws_client_tls_write.cpp).
#include "host/signaling/ws_client_dial.inc"

namespace farlook::host::detail {

std::unique_ptr<WsClient> dialTls(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                  std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                  std::string& error, std::stop_token stop) {
  return wslink::dialWith<wslink::TlsLink>(target, proxy, timeout, deadLink, error, std::move(stop));
}

}  // namespace farlook::host::detail
