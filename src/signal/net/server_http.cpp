// The page files and the short plain-text answers, apart from the sessions.
#include "signal/net/server_http.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace farlook::signal::detail {

namespace http = boost::beast::http;

namespace {
constexpr std::size_t kMaxStaticFile = 8 * 1024 * 1024;
}  // namespace

http::response<http::string_body> plainResponse(http::status status, unsigned version, bool keepAlive,
                                                std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keepAlive);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> staticResponse(ServerState& shared, const http::request<http::string_body>& req) {
  bool keep = req.keep_alive();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plainResponse(http::status::method_not_allowed, req.version(), keep, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/ws") return plainResponse(http::status::upgrade_required, req.version(), keep, "WebSocket only\n");
  if (!shared.pages) shared.pages.emplace(shared.webRoot, kMaxStaticFile);
  auto file = shared.pages->get(target);
  if (!file) return plainResponse(http::status::not_found, req.version(), keep, "not found\n");

  // The gzipped form for a browser that takes it; each form has its own tag.
  bool gz = !file->gzipped.empty() && acceptsGzip(req[http::field::accept_encoding]);
  const std::string& etag = gz ? file->gzipEtag : file->etag;
  // If-None-Match decides when it is there; If-Modified-Since only without it.
  bool unchanged = false;
  if (req.count(http::field::if_none_match)) {
    unchanged = etagMatches(req[http::field::if_none_match], etag);
  } else if (req.count(http::field::if_modified_since)) {
    auto since = parseHttpDate(req[http::field::if_modified_since]);
    unchanged = since && file->modified <= *since;
  }

  http::response<http::string_body> res{unchanged ? http::status::not_modified : http::status::ok, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, file->contentType);
  // Revalidated on every use, which the tag makes cheap.
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::etag, etag);
  res.set(http::field::last_modified, file->lastModified);
  if (!file->gzipped.empty()) res.set(http::field::vary, "Accept-Encoding");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  // 'self' covers ws: and wss: of the page's own origin.
  res.set("Content-Security-Policy",
          "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; "
          "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  res.keep_alive(keep);
  if (unchanged) {
    res.prepare_payload();
    return res;
  }
  if (gz) res.set(http::field::content_encoding, "gzip");
  const std::string& body = gz ? file->gzipped : file->body;
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
    return res;
  }
  res.body() = body;
  res.prepare_payload();
  return res;
}

}  // namespace farlook::signal::detail
