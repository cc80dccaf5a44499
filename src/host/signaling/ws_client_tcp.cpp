// The WebSocket client over plain TCP: its dial (its read and write are in
// ws_client_tcp_io.cpp).
#include "host/signaling/ws_client_dial.inc"

namespace farlook::host::detail {

std::unique_ptr<WsClient> dialPlain(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                    std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                    std::string& error, std::stop_token stop) {
  return wslink::dialWith<wslink::PlainLink>(target, proxy, timeout, deadLink, error, std::move(stop));
}

}  // namespace farlook::host::detail
