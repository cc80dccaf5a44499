#pragma once
// The answers to plain HTTP requests: the page files and the short refusals.
// Only the server's session files include this.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "signal/net/server_net.h"

namespace farlook::signal::detail {

inline constexpr const char* kServerName = "farlook-signal";

boost::beast::http::response<boost::beast::http::string_body> plainResponse(boost::beast::http::status status,
                                                                            unsigned version, bool keepAlive,
                                                                            std::string text);
boost::beast::http::response<boost::beast::http::string_body> staticResponse(
    ServerState& shared, const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace farlook::signal::detail
