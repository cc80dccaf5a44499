// The WebSocket client over TLS.
#include "host/signaling/ws_client_link.inc"

namespace farlook::host::detail {

std::unique_ptr<WsClient> dialTls(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                  std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                  std::string& error, std::stop_token stop) {
  return dialWith<TlsLink>(target, proxy, timeout, deadLink, error, std::move(stop));
}

}  // namespace farlook::host::detail
