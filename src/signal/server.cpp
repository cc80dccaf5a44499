// The only file of farlook-signal that includes Beast and Asio.
#include "signal/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "common/log.h"
#include "common/memory.h"
#include "signal/static_files.h"

namespace farlook::signal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::filesystem::path defaultWebDir() { return FARLOOK_WEB_DIR; }

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 4 * 1024;
constexpr std::size_t kMaxStaticFile = 8 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kCloseGrace = std::chrono::milliseconds(5000);
constexpr auto kRefusalGrace = std::chrono::milliseconds(300);
constexpr const char* kServerName = "farlook-signal";

// Open connections, in all and per client key, for the caps. Held by every
// connection, so it outlives whichever of them goes last.
struct Counters {
  std::size_t live = 0;
  std::unordered_map<std::string, std::size_t> perClient;
  std::size_t closedSinceTrim = 0;  // connections whose memory was freed
};

// Connections that are not yet an open WebSocket, oldest first.
class HalfOpen;
struct HalfOpenSet {
  std::list<HalfOpen*> fifo;
  std::unordered_map<std::string, std::size_t> perClient;
};

// One connection's place among the half-open ones, from its accept until its
// upgrade or its end. Whoever holds the stream at the moment sets evict, which
// closes it when the place is needed for a newer connection.
class HalfOpen {
 public:
  HalfOpen(std::shared_ptr<HalfOpenSet> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {
    it_ = set_->fifo.insert(set_->fifo.end(), this);
    ++set_->perClient[key_];
  }
  ~HalfOpen() { leave(); }
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;

  void leave() {
    if (!listed_) return;
    listed_ = false;
    set_->fifo.erase(it_);
    auto c = set_->perClient.find(key_);
    if (c != set_->perClient.end() && --c->second == 0) set_->perClient.erase(c);
  }
  // Leaves the set, then closes the connection.
  void evictNow() {
    auto fn = std::move(evict);
    leave();
    if (fn) fn();
  }

  std::function<void()> evict;

 private:
  std::shared_ptr<HalfOpenSet> set_;
  std::string key_;
  std::list<HalfOpen*>::iterator it_;
  bool listed_ = true;
};
using HalfOpenRef = std::shared_ptr<HalfOpen>;

// Registered hosts may fill the connection cap only up to its reserve, which
// is kept for controllers and page loads.
ServerConfig withHostCap(ServerConfig c) {
  if (c.limits.maxHosts == 0 && c.maxConnections > 0) {
    std::size_t reserve = std::max<std::size_t>(1, c.maxConnections * c.reservePercent / 100);
    c.limits.maxHosts = c.maxConnections > reserve ? c.maxConnections - reserve : 1;
  }
  return c;
}

struct Shared {
  ServerConfig config;
  std::filesystem::path webRoot;
  std::optional<PageFiles> pages;  // made on the first page request
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<HalfOpenSet> halfOpen = std::make_shared<HalfOpenSet>();
  Hub hub;
  explicit Shared(ServerConfig c) : config(withHostCap(std::move(c))), hub(config.limits) {
    if (config.turn.enabled())
      hub.setIceServers([turn = config.turn](std::string_view sid) {
        // The relay sees only a short tag of the session, enough to match log lines.
        return turnIceServersJSON(turn, sid.substr(0, 8));
      });
  }
};

// One open connection counted against the caps while it lives; the HTTP and
// WebSocket sessions of a connection share it.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Counters> counters, std::string key)
      : counters_(std::move(counters)), key_(std::move(key)) {
    ++counters_->live;
    ++counters_->perClient[key_];
  }
  ~ConnectionSlot() {
    --counters_->live;
    ++counters_->closedSinceTrim;
    auto it = counters_->perClient.find(key_);
    if (it != counters_->perClient.end() && --it->second == 0) counters_->perClient.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Counters> counters_;
  std::string key_;
};
using Slot = std::shared_ptr<ConnectionSlot>;

std::string lowestAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : ep.address().to_string();
}

template <class Stream>
class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Shared& shared, std::string address, Slot slot, HalfOpenRef halfOpen)
      : ws_(std::move(stream)),
        shared_(shared),
        address_(std::move(address)),
        slot_(std::move(slot)),
        halfOpen_(std::move(halfOpen)) {}

  void start(http::request<http::string_body> req) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = shared_.config.handshakeDeadline;
    ws_.set_option(timeouts);
    halfOpen_->evict = [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    };
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    // The hub's own limits are lower; this only bounds what Beast will take
    // while the hub's check has not run yet.
    ws_.read_message_max(std::max(shared_.config.limits.hostMessageBytes,
                                  shared_.config.limits.controllerMessageBytes) +
                         kReadChunk);
    std::string target(req.target());
    auto q = target.find('?');
    query_ = q == std::string::npos ? std::string() : target.substr(q + 1);
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  bool send(std::string text) override {
    if (closeRequested_ || gone_) return false;
    if (queuedBytes_ + text.size() > shared_.config.writeQueueBytes) {
      overflowed_ = true;
      return false;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) doWrite();
    return true;
  }

  void closeSoon(uint16_t code, std::string reason) override {
    grace_ = kRefusalGrace;
    close(code, std::move(reason));
  }

  void close(uint16_t code, std::string reason) override {
    if (closeRequested_ || gone_) return;
    closeRequested_ = true;
    // A close reason may hold at most 123 bytes.
    if (reason.size() > 123) reason.resize(123);
    reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (overflowed_ && writing_) {
      // A reader this far behind gets the close frame next, not the backlog.
      while (queue_.size() > 1) {
        queuedBytes_ -= queue_.back().size();
        queue_.pop_back();
      }
    }
    // However the peer behaves, the socket is gone after the grace period.
    closeTimer_.expires_after(grace_);
    closeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
    if (!writing_) doClose();
  }

 private:
  void onAccept(beast::error_code ec) {
    halfOpen_.reset();  // open now, or gone
    if (ec) return;
    auto opened = shared_.hub.open(this->shared_from_this(), query_, address_, Clock::now());
    id_ = opened.id;
    maxMessage_ = opened.maxMessageBytes;
    if (id_ == 0) return;  // refused; the close is under way
    doRead();
  }

  void doRead() {
    ws_.async_read_some(buffer_, kReadChunk,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    if (closeRequested_) return;
    if (buffer_.size() > maxMessage_) {
      // Stop reading here: the rest of the message is never buffered.
      shared_.hub.oversized(id_);
      return;
    }
    if (ws_.is_message_done()) {
      std::string payload = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      shared_.hub.message(id_, payload, Clock::now());
    }
    if (!closeRequested_) doRead();
  }

  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) {
      writing_ = false;
      queue_.clear();
      queuedBytes_ = 0;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      finish();
      return;
    }
    if (!queue_.empty()) {
      doWrite();
      return;
    }
    writing_ = false;
    if (closeRequested_) doClose();
  }

  void doClose() {
    ws_.async_close(reason_, [self = this->shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      self->finish();
    });
  }

  void finish() {
    if (gone_) return;
    gone_ = true;
    closeTimer_.cancel();
    if (id_ != 0) shared_.hub.closed(id_);
  }

  websocket::stream<Stream> ws_;
  Shared& shared_;
  std::string address_;
  Slot slot_;
  HalfOpenRef halfOpen_;
  std::string query_;
  uint64_t id_ = 0;
  std::size_t maxMessage_ = 0;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closeRequested_ = false;
  bool overflowed_ = false;
  bool gone_ = false;
  net::steady_timer closeTimer_{ws_.get_executor()};
  std::chrono::milliseconds grace_ = kCloseGrace;
  websocket::close_reason reason_;
};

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

http::response<http::string_body> staticResponse(Shared& shared, const http::request<http::string_body>& req) {
  bool keep = req.keep_alive();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plainResponse(http::status::method_not_allowed, req.version(), keep, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/ws")
    return plainResponse(http::status::upgrade_required, req.version(), keep, "WebSocket only\n");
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

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Shared& shared, std::string address, Slot slot, HalfOpenRef halfOpen)
      : stream_(std::move(stream)),
        shared_(shared),
        address_(std::move(address)),
        slot_(std::move(slot)),
        halfOpen_(std::move(halfOpen)) {}

  void start() {
    halfOpen_->evict = [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) beast::get_lowest_layer(self->stream_).close();
    };
    doRead();
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // A few seconds for the whole request, headers and body: a client that
    // trickles its request holds no place for long.
    beast::get_lowest_layer(stream_).expires_after(shared_.config.handshakeDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      shutdown();
      return;
    }
    auto req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    if (websocket::is_upgrade(req)) {
      if (target.substr(0, target.find('?')) == "/ws") {
        beast::get_lowest_layer(stream_).expires_never();
        std::make_shared<WsSession<Stream>>(std::move(stream_), shared_, address_, slot_, std::move(halfOpen_))
            ->start(std::move(req));
        return;
      }
      respond(plainResponse(http::status::not_found, req.version(), false, "not found\n"));
      return;
    }
    respond(staticResponse(shared_, req));
  }

  void respond(http::response<http::string_body> res) {
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *sp, [self = this->shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive()) {
        self->shutdown();
        return;
      }
      self->doRead();
    });
  }

  void shutdown() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Stream stream_;
  Shared& shared_;
  std::string address_;
  Slot slot_;
  HalfOpenRef halfOpen_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Member order matters for destruction: the hub (in shared) lets go of its
// connections while the io_context they belong to still exists.
struct Server::Impl {
  explicit Impl(ServerConfig config) : shared(std::move(config)), acceptor(ioc) {
    shared.hub.setScheduler([&io = ioc](Clock::duration after, std::function<void(Clock::time_point)> job) {
      auto timer = std::make_shared<net::steady_timer>(io, after);
      timer->async_wait([timer, job = std::move(job)](beast::error_code ec) {
        if (!ec) job(Clock::now());
      });
    });
  }

  void accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors or similar: pause instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      std::string address = lowestAddress(socket);
      std::string key = clientKey(address);
      const auto& cfg = shared.config;
      auto& counters = *shared.counters;
      auto known = counters.perClient.find(key);
      if (counters.live >= cfg.maxConnections ||
          (known != counters.perClient.end() && known->second >= cfg.maxConnectionsPerClient)) {
        beast::error_code ignored;
        socket.close(ignored);
        if (!warnedFull) log::line("signal: connection from " + address + " dropped: too many connections");
        warnedFull = true;
        accept();
        return;
      }
      // Half-open connections are counted apart and kept low per address;
      // when all places are taken the oldest one makes room.
      auto& half = *shared.halfOpen;
      auto halfKnown = half.perClient.find(key);
      if (halfKnown != half.perClient.end() && halfKnown->second >= cfg.maxHalfOpenPerClient) {
        beast::error_code ignored;
        socket.close(ignored);
        if (!warnedHalfOpen) log::line("signal: connection from " + address + " dropped: too many half-open");
        warnedHalfOpen = true;
        accept();
        return;
      }
      warnedHalfOpen = false;
      while (!half.fifo.empty() && half.fifo.size() >= cfg.maxHalfOpen) half.fifo.front()->evictNow();
      warnedFull = false;
      auto slot = std::make_shared<ConnectionSlot>(shared.counters, key);
      auto halfOpen = std::make_shared<HalfOpen>(shared.halfOpen, key);
      if (tls) {
        // TLS state and its buffers (some 70 KB) only once the client says
        // something: a client that connects and stays silent costs a socket.
        struct Waiting {
          tcp::socket socket;
          net::steady_timer deadline;
        };
        auto waiting = std::make_shared<Waiting>(Waiting{std::move(socket), net::steady_timer(ioc)});
        auto giveUp = [weak = std::weak_ptr(waiting)] {
          if (auto w = weak.lock()) {
            beast::error_code ignored;
            w->socket.close(ignored);
          }
        };
        halfOpen->evict = giveUp;
        waiting->deadline.expires_after(cfg.handshakeDeadline);
        waiting->deadline.async_wait([giveUp](beast::error_code tec) {
          if (!tec) giveUp();
        });
        waiting->socket.async_wait(tcp::socket::wait_read, [this, waiting, address, slot,
                                                            halfOpen](beast::error_code wec) {
          waiting->deadline.cancel();
          if (wec || !waiting->socket.is_open()) return;
          auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(waiting->socket), *tls);
          // The deadline counts from the accept, not from the first byte.
          beast::get_lowest_layer(*stream).expires_at(waiting->deadline.expiry());
          halfOpen->evict = [weak = std::weak_ptr(stream)] {
            if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
          };
          stream->async_handshake(ssl::stream_base::server,
                                  [this, stream, address, slot, halfOpen](beast::error_code hec) {
                                    if (hec) return;
                                    std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                                        std::move(*stream), shared, address, slot, halfOpen)
                                        ->start();
                                  });
        });
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared, address,
                                                         slot, std::move(halfOpen))
            ->start();
      }
      accept();
    });
  }

  // glibc keeps freed memory in its heap; after a crowd of connections has
  // gone (a burst of half-open ones above all) it is handed back.
  void trimLater() {
    trimTimer.expires_after(std::chrono::seconds(1));
    trimTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      if (shared.counters->closedSinceTrim >= kTrimAfterClosed) {
        shared.counters->closedSinceTrim = 0;
        releaseFreeMemory();
      }
      trimLater();
    });
  }
  static constexpr std::size_t kTrimAfterClosed = 64;

  net::io_context ioc{1};
  Shared shared;
  tcp::acceptor acceptor;
  net::steady_timer retry{ioc};
  net::steady_timer trimTimer{ioc};
  bool warnedFull = false;
  bool warnedHalfOpen = false;
  std::optional<ssl::context> tls;
  uint16_t port = 0;
  // Last, so it stops (and its thread stops posting) before the rest goes.
  std::unique_ptr<Directory> directory;
  std::unique_ptr<net::steady_timer> heartbeat;

  void beat() {
    heartbeat->expires_after(std::chrono::seconds(1));
    heartbeat->async_wait([this](beast::error_code ec) {
      if (ec) return;
      shared.hub.beat();
      beat();
    });
  }
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Server::~Server() = default;

bool Server::listen(std::string& error) {
  auto& cfg = impl_->shared.config;
  impl_->shared.webRoot = cfg.webDir.empty() ? defaultWebDir() : cfg.webDir;
  beast::error_code ec;
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    if (cfg.certFile.empty() || cfg.keyFile.empty()) {
      error = "TLS needs both --cert and --key";
      return false;
    }
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl_->tls->use_certificate_chain_file(cfg.certFile, ec);
    if (ec) {
      error = "cannot load certificate " + cfg.certFile + ": " + ec.message();
      return false;
    }
    impl_->tls->use_private_key_file(cfg.keyFile, ssl::context::pem, ec);
    if (ec) {
      error = "cannot load key " + cfg.keyFile + ": " + ec.message();
      return false;
    }
  }
  auto address = net::ip::make_address(cfg.host, ec);
  if (ec) {
    error = "bad listen address " + cfg.host + ": " + ec.message();
    return false;
  }
  tcp::endpoint ep(address, cfg.port);
  auto& acc = impl_->acceptor;
  if (acc.open(ep.protocol(), ec); ec) {
    error = "cannot open socket: " + ec.message();
    return false;
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) {
    error = "cannot listen on " + cfg.host + ":" + std::to_string(cfg.port) + ": " + ec.message();
    return false;
  }
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) {
    error = "cannot listen: " + ec.message();
    return false;
  }
  impl_->port = acc.local_endpoint().port();
  if (!cfg.redisURL.empty()) {
    impl_->directory = connectRedisDirectory(cfg.redisURL, impl_->ioc, error);
    if (!impl_->directory) return false;
    auto* impl = impl_.get();
    if (!impl->directory->start([impl](std::string text) { impl->shared.hub.relayed(text); }, error)) return false;
    impl->shared.hub.setDirectory(impl->directory.get());
    impl->heartbeat = std::make_unique<net::steady_timer>(impl->ioc);
    impl->beat();
    log::line("signal: node " + impl->directory->node() + " of " + cfg.redisURL);
  }
  impl_->accept();
  impl_->trimLater();
  return true;
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::url() const {
  const auto& host = impl_->shared.config.host;
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(impl_->tls ? "https://" : "http://") + h + ":" + std::to_string(impl_->port);
}

void Server::run() { impl_->ioc.run(); }

void Server::stop() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    if (impl->heartbeat) impl->heartbeat->cancel();
    impl->trimTimer.cancel();
    impl->ioc.stop();
  });
}

}  // namespace farlook::signal
