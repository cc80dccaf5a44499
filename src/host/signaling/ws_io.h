#pragma once
// What the WebSocket client's translation units share: the one I/O thread of
// the process, and the dial of each kind of link. Asio only; Beast stays in
// ws_client_tcp.cpp and ws_client_tls.cpp, which compile in parallel.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "host/signaling/ws_client.h"

namespace farlook::host::detail {

// The I/O context of every signaling connection, run by one thread made on
// the first call; nullptr with error set when that thread cannot be made.
boost::asio::io_context* signalingIo(std::string& error);

std::unique_ptr<WsClient> dialPlain(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                    std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                    std::string& error, std::stop_token stop);
std::unique_ptr<WsClient> dialTls(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                  std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                  std::string& error, std::stop_token stop);

}  // namespace farlook::host::detail
