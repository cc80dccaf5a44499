// The only file of the host that includes Boost.Beast (stun_check.cpp also
// uses Asio).
#include "host/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "host/tls_roots.h"

#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace farlook::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr size_t kWriteBufferBytes = 4096;
constexpr size_t kMaxProxyReply = 64 * 1024;
constexpr size_t kKeptReadBuffer = 1024 * 1024;
// Bounds the wait for the server to end TCP after it asked to close and the
// close reply went out.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

// The queue between sendSignal's callers and the I/O thread. It outlives the
// connection: senders kept by others find it closed and drop their message.
struct Outbox {
  std::mutex writeMu;
  bool closed = false;
  bool writing = false;  // a write is under way on the I/O thread
  std::deque<std::string> queue;
  std::function<void()> kick;  // starts the writer; only set while open
};

std::string describe(const beast::error_code& ec) { return ec.message(); }

// The one I/O thread of every signaling connection of the process. It is made
// on the first dial and lives as long as the process; when it cannot be made
// (the process is at its thread limit) the dial fails and the next one tries
// again, instead of the process ending.
class IoThread {
 public:
  static asio::io_context* get(std::string& error) {
    static std::mutex mu;
    static IoThread* current = nullptr;  // never destroyed: the process ends with _Exit
    std::lock_guard<std::mutex> lock(mu);
#ifndef _WIN32
    // The child of a fork has none of its parent's threads.
    if (current != nullptr && current->pid_ != ::getpid()) current = nullptr;
#endif
    if (current != nullptr) return &current->ioc_;
    auto made = std::make_unique<IoThread>();
    try {
      std::thread([io = made.get()] { io->run(); }).detach();
    } catch (const std::system_error& e) {
      error = std::string("no thread for the connection: ") + e.what();
      return nullptr;
    }
    current = made.release();
    return &current->ioc_;
  }

 private:
  void run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
        // A handler's fault ends only that handler; the thread goes on.
      }
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
#ifndef _WIN32
  pid_t pid_ = ::getpid();
#endif
};

// The lowest layers, as types of their own only for their teardown: once a
// closing handshake is over, or a protocol violation by the server has been
// answered with a close frame, the socket is closed at once. Beast would
// otherwise wait, without a bound, for a server that keeps TCP open, and the
// read would end only with the next failed write, under the wrong name.
struct PlainLink : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};
struct TlsLink : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

// The close frame already written still goes out: the send side is shut
// first, and what has arrived unread is taken off, since closing over unread
// bytes would reset the connection and discard what is still queued.
template <class Link, class Handler>
void closeAtOnce(Link& link, Handler&& handler) {
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(link).socket();
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.non_blocking(true, ignored);
  char sink[4096];
  for (int i = 0; i < 256; ++i) {
    beast::error_code ec;
    if (sock.read_some(asio::buffer(sink), ec) == 0 || ec) break;
  }
  sock.close(ignored);
  asio::post(link.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type, PlainLink& link, Handler&& handler) {
  closeAtOnce(link, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type, TlsLink& link, Handler&& handler) {
  closeAtOnce(link, std::forward<Handler>(handler));
}
inline void teardown(beast::role_type, PlainLink& link, beast::error_code& ec) {
  beast::get_lowest_layer(link).socket().close(ec);
}
inline void teardown(beast::role_type, TlsLink& link, beast::error_code& ec) {
  beast::get_lowest_layer(link).socket().close(ec);
}

// What an upgrade answer may not carry: the host asks for no extension and
// no subprotocol, so any the server names must fail the connection.
std::string unaskedUpgradeFields(const websocket::response_type& res) {
  auto named = [&](http::field f) {
    std::string all;
    for (auto it = res.find(f); it != res.end() && it->name() == f; ++it) {
      std::string_view v(it->value().data(), it->value().size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (v.empty()) continue;
      if (!all.empty()) all += ", ";
      all += v;
    }
    return all;
  };
  if (std::string e = named(http::field::sec_websocket_extensions); !e.empty()) {
    return "websocket: the server chose the extension " + e + ", which was never asked for";
  }
  if (std::string p = named(http::field::sec_websocket_protocol); !p.empty()) {
    return "websocket: the server chose the subprotocol " + p + ", which was never asked for";
  }
  return {};
}

class Link {
 public:
  virtual ~Link() = default;
  virtual bool read(std::string& payload, std::string& error) = 0;
  virtual WsClient::Sender sender() = 0;
  virtual void every(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void close() = 0;
};

// What dial hands out: the connection's state is shared with the handlers
// still pending on the I/O thread, and goes when the last of them has run.
class Handle final : public WsClient {
 public:
  explicit Handle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  ~Handle() override { link_->close(); }
  bool read(std::string& payload, std::string& error) override { return link_->read(payload, error); }
  Sender sender() override { return link_->sender(); }
  void every(std::chrono::milliseconds period, std::function<void()> tick) override {
    link_->every(period, std::move(tick));
  }
  void close() override { link_->close(); }

 private:
  std::shared_ptr<Link> link_;
};

template <class Stream>
class Client final : public Link, public std::enable_shared_from_this<Client<Stream>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TlsLink>;

  explicit Client(asio::io_context& ioc)
      : ioc_(ioc), resolver_(ioc_), dialTimer_(ioc_), closeTimer_(ioc_), tickTimer_(ioc_) {
    if constexpr (kTLS) {
      // The context is set up before the stream: OpenSSL copies the verify
      // mode into each connection when it is made.
      sslCtx_.emplace(ssl::context::tls_client);
      addSystemRoots(sslCtx_->native_handle());
      SSL_CTX_set_min_proto_version(sslCtx_->native_handle(), TLS1_2_VERSION);
      sslCtx_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, *sslCtx_);
      ws_->next_layer().set_verify_mode(ssl::verify_peer);
    } else {
      ws_.emplace(ioc_);
    }
    out_ = std::make_shared<Outbox>();
  }

  // Set apart from the constructor: the writer holds the connection alive
  // until close() lets go of it.
  void start() {
    out_->kick = [self = this->shared_from_this()] { asio::post(self->ioc_, [self] { self->writeNext(); }); };
  }

  std::string dial(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                   std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink) {
    deadLink_ = deadLink;
    std::promise<std::string> result;
    asio::co_spawn(ioc_, dialSteps(target, proxy, timeout),
                   [&result, self = this->shared_from_this()](std::exception_ptr e, std::string error) {
                     result.set_value(e ? std::string("dial failed") : std::move(error));
                   });
    return result.get_future().get();
  }

  bool read(std::string& payload, std::string& error) override {
    std::promise<beast::error_code> done;
    asio::post(ioc_, [self = this->shared_from_this(), &done] {
      self->ws_->async_read(self->readBuf_, [&done, self](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    beast::error_code ec = done.get_future().get();
    if (ec) {
      if (closeReceived_) {
        // The server's close frame: its status code and reason say more.
        const websocket::close_reason& r = ws_->reason();
        error = "websocket: close " + std::to_string(r.code);
        if (!r.reason.empty()) error += ": " + std::string(r.reason.data(), r.reason.size());
      } else if (ec == websocket::error::message_too_big) {
        error = "websocket: a message longer than " + std::to_string(WsClient::kMaxMessageBytes) +
                " bytes (closed with 1009)";
      } else if (ec == websocket::condition::protocol_violation) {
        error = "websocket: protocol violation by the server: " + describe(ec);
      } else if (ec == beast::error::timeout || (timedOut_ && ec == asio::error::operation_aborted)) {
        error = "websocket: nothing from the server for " + seconds(deadLink_) +
                ", not even a pong (connection lost)";
      } else {
        error = describe(ec);
      }
      return false;
    }
    payload = beast::buffers_to_string(readBuf_.data());
    readBuf_.consume(readBuf_.size());
    if (readBuf_.capacity() > kKeptReadBuffer) readBuf_.shrink_to_fit();  // after a huge message
    return true;
  }

  WsClient::Sender sender() override {
    std::shared_ptr<Outbox> out = out_;
    return [out](std::string payload) {
      std::lock_guard<std::mutex> lock(out->writeMu);
      if (out->closed) return;
      out->queue.push_back(std::move(payload));
      if (!out->writing) {
        out->writing = true;
        out->kick();
      }
    };
  }

  void every(std::chrono::milliseconds period, std::function<void()> tick) override {
    asio::post(ioc_, [self = this->shared_from_this(), period, tick = std::move(tick)]() mutable {
      if (self->closing_) return;
      self->tickPeriod_ = period;
      self->tick_ = std::move(tick);
      self->nextTick_ = std::chrono::steady_clock::now() + period;
      self->armTick();
    });
  }

  // Waits until the socket is closed on the I/O thread; handlers still
  // pending there keep the state alive until they have run.
  void close() override {
    {
      std::lock_guard<std::mutex> lock(out_->writeMu);
      if (out_->closed) return;
      out_->closed = true;
      out_->kick = nullptr;
      out_->queue.clear();
    }
    std::promise<void> closed;
    asio::post(ioc_, [self = this->shared_from_this(), &closed] {
      beast::error_code ignored;
      self->closing_ = true;
      self->tick_ = nullptr;
      self->resolver_.cancel();
      self->dialTimer_.cancel();
      self->closeTimer_.cancel();
      self->tickTimer_.cancel();
      // Beast's idle timer would keep the state alive until it fires.
      websocket::stream_base::timeout off;
      off.handshake_timeout = websocket::stream_base::none();
      off.idle_timeout = websocket::stream_base::none();
      off.keep_alive_pings = false;
      self->ws_->set_option(off);
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }

 private:
  // On the I/O thread.
  void armTick() {
    tickTimer_.expires_at(nextTick_);
    tickTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || !self->tick_) return;
      self->tick_();
      const auto now = std::chrono::steady_clock::now();
      do self->nextTick_ += self->tickPeriod_;
      while (self->nextTick_ <= now);
      self->armTick();
    });
  }

  // On the I/O thread: writes the queue's messages one after the other, each
  // whole; a failed write is dropped and the next one tried.
  void writeNext() {
    {
      std::lock_guard<std::mutex> lock(out_->writeMu);
      if (out_->closed || out_->queue.empty()) {
        out_->writing = false;
        return;
      }
      current_ = std::move(out_->queue.front());
      out_->queue.pop_front();
    }
    ws_->async_write(asio::buffer(current_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      // Beast tells its idle timeout only to the first operation that ends
      // after it; a write that ends first leaves the read "aborted".
      if (ec == beast::error::timeout) self->timedOut_ = true;
      self->writeNext();
    });
  }

  asio::awaitable<std::string> dialSteps(DialTarget target, std::optional<ProxyURL> proxy,
                                         std::chrono::milliseconds timeout) {
    auto finished = std::make_shared<bool>(false);
    auto timedOut = std::make_shared<bool>(false);
    dialTimer_.expires_after(timeout);
    dialTimer_.async_wait([self = this->shared_from_this(), finished, timedOut](beast::error_code ec) {
      if (ec || *finished) return;
      *timedOut = true;
      beast::error_code ignored;
      self->resolver_.cancel();
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
    std::string error = co_await steps(target, proxy);
    *finished = true;
    dialTimer_.cancel();
    if (!error.empty() && *timedOut) error = "i/o timeout: the dial took longer than " + seconds(timeout);
    co_return error;
  }

  static std::string seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  }

  asio::awaitable<std::string> steps(const DialTarget& target, const std::optional<ProxyURL>& proxy) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& tcpStream = beast::get_lowest_layer(*ws_);

    if (proxy && proxy->Scheme != "http") co_return "proxy: unknown scheme: " + proxy->Scheme;
    const std::string& host = proxy ? proxy->Host : target.Host;
    const std::string& port = proxy ? proxy->Port : target.Port;
    auto endpoints = co_await resolver_.async_resolve(host, port, token);
    if (ec) co_return "dial tcp: lookup " + host + ": " + describe(ec);
    co_await tcpStream.async_connect(endpoints, token);
    if (ec) {
      co_return "dial tcp " + (proxy ? host + ":" + port : target.HostPort) + ": " + describe(ec);
    }
    tcpStream.socket().set_option(tcp::no_delay(true), ec);

    if (proxy) {
      std::string failure = co_await tunnel(*proxy, target.HostPort);
      if (!failure.empty()) co_return failure;
    }

    if constexpr (kTLS) {
      SSL* s = ws_->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      // The name must be in the subjectAltName, as browsers require: a
      // certificate that names the host only in its subject's CN is refused.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (target.HostIsIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.Host.c_str());
      } else {
        SSL_set_tlsext_host_name(s, target.Host.c_str());
        X509_VERIFY_PARAM_set1_host(param, target.Host.c_str(), target.Host.size());
      }
      co_await ws_->next_layer().async_handshake(ssl::stream_base::client, token);
      if (ec) {
        std::string text = "tls: " + describe(ec);
        long verify = SSL_get_verify_result(s);
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
        co_return text;
      }
    }

    // Only the headers the upgrade needs: no User-Agent, no extensions.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_->set_option(pmd);
    ws_->write_buffer_bytes(kWriteBufferBytes);
    ws_->auto_fragment(true);
    ws_->read_message_max(WsClient::kMaxMessageBytes);
    websocket::response_type res;
    co_await ws_->async_handshake(res, target.HostHeader, target.Target, token);
    if (ec) {
      // Only the handshake checks of the answer mean an answer came; a read
      // that failed leaves the response as Beast set it, not as sent.
      if (ec.category() != websocket::make_error_code(websocket::error::upgrade_declined).category()) {
        co_return "websocket: no answer to the upgrade: " + describe(ec);
      }
      std::string text = "websocket: " + describe(ec);
      if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
        text += " (HTTP " + std::to_string(res.result_int()) + ")";
      }
      co_return text;
    }
    if (std::string unasked = unaskedUpgradeFields(res); !unasked.empty()) co_return unasked;
    // A dead link (a silent server, a black-holed route) is noticed by the
    // missing pong to a WebSocket ping, which leaves the JSON protocol alone.
    websocket::stream_base::timeout idle;
    idle.handshake_timeout = websocket::stream_base::none();
    idle.idle_timeout = deadLink_;
    idle.keep_alive_pings = true;
    ws_->set_option(idle);
    ws_->text(true);
    // Once the server's close frame is in and answered, the read would wait
    // for the server to end TCP; bound that wait.
    // (The callback is the stream's own, so it holds no strong reference.)
    ws_->control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::close || self->closeReceived_) return;
      self->closeReceived_ = true;
      self->closeTimer_.expires_after(kCloseTimeout);
      self->closeTimer_.async_wait([self](beast::error_code aborted) {
        if (aborted) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws_).socket().close(ignored);
      });
    });
    co_return std::string();
  }

  // Asks an HTTP proxy for a tunnel. The reply is read byte by byte, so no
  // byte of the tunnelled stream is consumed with it.
  asio::awaitable<std::string> tunnel(const ProxyURL& proxy, const std::string& hostPort) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    std::string req = connectRequest(proxy, hostPort);
    co_await asio::async_write(sock, asio::buffer(req), token);
    if (ec) co_return "proxy: " + describe(ec);
    std::string reply;
    char c = 0;
    while (reply.size() < kMaxProxyReply &&
           !(reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0)) {
      co_await asio::async_read(sock, asio::buffer(&c, 1), token);
      if (ec) co_return "proxy: " + describe(ec);
      reply.push_back(c);
    }
    std::string status = reply.substr(0, reply.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    bool ok = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0;
    size_t sp = status.find(' ');
    std::string rest = sp == std::string::npos ? status : status.substr(sp + 1);
    if (!ok || rest.size() < 3 || rest[0] != '2' || (rest.size() > 3 && rest[3] != ' ')) {
      co_return "proxy refused the tunnel: " + (rest.empty() ? std::string("no status") : rest);
    }
    co_return std::string();
  }

  asio::io_context& ioc_;
  std::optional<ssl::context> sslCtx_;
  std::optional<websocket::stream<Stream>> ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer closeTimer_;
  asio::steady_timer tickTimer_;
  std::function<void()> tick_;  // the rest only on the I/O thread
  std::chrono::milliseconds tickPeriod_{0};
  std::chrono::steady_clock::time_point nextTick_;
  bool closing_ = false;
  bool closeReceived_ = false;  // only touched on the I/O thread, and by read() after it
  bool timedOut_ = false;       // the same
  std::chrono::milliseconds deadLink_{0};
  std::shared_ptr<Outbox> out_;
  beast::flat_buffer readBuf_;
  std::string current_;  // the message being written
};

template <class Stream>
std::unique_ptr<WsClient> dialWith(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                   std::string& error) {
  asio::io_context* ioc = IoThread::get(error);
  if (ioc == nullptr) return nullptr;
  auto client = std::make_shared<Client<Stream>>(*ioc);
  client->start();
  error = client->dial(target, proxy, timeout, deadLink);
  if (!error.empty()) {
    client->close();
    return nullptr;
  }
  return std::make_unique<Handle>(std::move(client));
}

}  // namespace

std::unique_ptr<WsClient> WsClient::dial(const DialTarget& target,
                                         const std::optional<ProxyURL>& proxy,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds deadLink, std::string& error) {
  if (target.TLS) return dialWith<TlsLink>(target, proxy, timeout, deadLink, error);
  return dialWith<PlainLink>(target, proxy, timeout, deadLink, error);
}

}  // namespace farlook::host
