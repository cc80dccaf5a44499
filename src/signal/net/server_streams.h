#pragma once
// The hand-over from an HTTP session to the WebSocket one, for each kind of
// stream. The two sides compile apart (server_tcp.cpp, server_tls.cpp for
// HTTP; server_ws_tcp.cpp, server_ws_tls.cpp for the WebSocket), in parallel.
// Only those files include this.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string>

#include "signal/net/server_net.h"

namespace farlook::signal::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the upgrade in req and serves the WebSocket until it closes.
void openWebSocket(boost::beast::tcp_stream&& stream, ServerState& shared, std::string address, Slot slot,
                   HalfOpenRef halfOpen, UpgradeRequest req);
void openWebSocket(TlsStream&& stream, ServerState& shared, std::string address, Slot slot, HalfOpenRef halfOpen,
                   UpgradeRequest req);

}  // namespace farlook::signal::detail
