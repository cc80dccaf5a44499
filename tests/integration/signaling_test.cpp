// The signaling connection against real servers on loopback: a Beast
// WebSocket server (plain and TLS), a raw socket server that sees every byte
// and frame, and an HTTP CONNECT proxy, all written here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/json/signal_msg.h"
#include "host/sessions/registry.h"
#include "host/controllers/sessions.h"
#include "host/signaling/signal_handlers.h"
#include "host/signaling/signaling.h"

namespace farlook::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// sha256("123456789:1234"), computed with sha256sum.
constexpr char kPinHash[] = "4a293d694a6dfbfe6d12905e399ba9bf55a542d977c9b20218260f5c6828e259";
constexpr char kQuery[] =
    "id=123456789&mode=frames&name=my+pc%26co&os=linux&pin="
    "4a293d694a6dfbfe6d12905e399ba9bf55a542d977c9b20218260f5c6828e259&role=host";

constexpr auto kKeepAlive = 250ms;
constexpr auto kPause = 300ms;

// Waits on a predicate under a mutex, the way every helper here does.
template <class Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout, Pred p) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, timeout, p);
}

// ---------------------------------------------------------------------------
// Standard error captured into a file, since the log writes to fd 2.

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/farlook-signaling-log-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~LogCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines that hold text, without their date and time prefix.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }
  bool waitCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) const {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (matching(text).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return matching(text).size() >= n;
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    return waitCount(text, 1, timeout);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Handlers that record what the read loop hands them.

class Recorder : public SignalHandlers {
 public:
  void controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                        const SendSignal& sendSignal) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("joined " + msg.SessionID);
    ice_ = iceServers;
    senders_.push_back(sendSignal);
    cv_.notify_all();
  }
  void answer(const SignalMsg& msg) override {
    record("answer " + msg.SessionID + " " +
           (msg.SDP ? msg.SDP->Type + ":" + std::to_string(msg.SDP->SDP.size()) : "-"));
  }
  void ice(const SignalMsg& msg) override {
    record("ice " + msg.SessionID + " " + (msg.Candidate ? msg.Candidate->Candidate : "-"));
  }
  void controllerLeft(const SignalMsg& msg) override { record("left " + msg.SessionID); }
  void input(const InputEvent& e) override { record("input " + e.Kind + " " + e.Key); }

  bool waitCalls(size_t n, std::chrono::milliseconds timeout = 5s) {
    return waitFor(mu_, cv_, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> iceServers() {
    std::lock_guard<std::mutex> lock(mu_);
    return ice_;
  }
  SendSignal sender(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return senders_.at(i);
  }

 private:
  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> ice_;
  std::vector<SendSignal> senders_;
};

// ---------------------------------------------------------------------------
// A Beast WebSocket server on an ephemeral loopback port.

struct Message {
  std::string Data;
  bool Binary = false;
};

class ServerConn {
 public:
  virtual ~ServerConn() = default;
  std::string Target;
  std::string Header;  // the upgrade request's header block as received
  std::string HostHeader;

  virtual void sendText(std::string s) = 0;
  virtual void sendBinary(std::string s) = 0;
  virtual void ping(std::string payload) = 0;
  virtual void closeWith(uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void holdReads(bool hold) = 0;

  bool nextMessage(Message& out, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return false;
    out = std::move(messages_.front());
    messages_.pop_front();
    return true;
  }
  bool waitPong(const std::string& payload, std::chrono::milliseconds timeout = 5s) {
    return waitFor(mu_, cv_, timeout, [&] { return std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end(); });
  }
  bool waitEnded(std::chrono::milliseconds timeout = 5s) {
    return waitFor(mu_, cv_, timeout, [&] { return ended_; });
  }
  // The status code of the peer's close frame, once the connection ended.
  int closeCode() {
    std::lock_guard<std::mutex> lock(mu_);
    return closeCode_;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::vector<std::string> pongs_;
  bool ended_ = false;
  int closeCode_ = 0;
};

template <class Stream>
class ServerConnImpl final : public ServerConn, public std::enable_shared_from_this<ServerConnImpl<Stream>> {
 public:
  template <class... Args>
  explicit ServerConnImpl(asio::io_context& ioc, Args&&... args)
      : ws(std::forward<Args>(args)...), wake(ioc), holdTimer(ioc) {}

  websocket::stream<Stream> ws;

  void sendText(std::string s) override { push({Op::Text, std::move(s)}); }
  void sendBinary(std::string s) override { push({Op::Binary, std::move(s)}); }
  void ping(std::string payload) override { push({Op::Ping, std::move(payload)}); }
  void closeWith(uint16_t code, std::string reason) override { push({Op::Close, std::move(reason), code}); }
  void drop() override { push({Op::Drop, {}}); }
  void holdReads(bool hold) override { hold_ = hold; }

  asio::awaitable<void> reader() {
    auto self = this->shared_from_this();
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard<std::mutex> lock(mu_);
      pongs_.emplace_back(payload);
      cv_.notify_all();
    });
    for (;;) {
      while (hold_) {
        holdTimer.expires_after(5ms);
        co_await holdTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      std::lock_guard<std::mutex> lock(mu_);
      if (ec) {
        ended_ = true;
        closeCode_ = ws.reason().code;
        dead_ = true;
        wake.cancel();
        cv_.notify_all();
        co_return;
      }
      messages_.push_back({beast::buffers_to_string(buf.data()), ws.got_binary()});
      cv_.notify_all();
    }
  }

  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    for (;;) {
      while (ops_.empty()) {
        if (dead_) co_return;
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      Op op = std::move(ops_.front());
      ops_.pop_front();
      beast::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (op.Kind) {
        case Op::Text:
        case Op::Binary:
          ws.binary(op.Kind == Op::Binary);
          co_await ws.async_write(asio::buffer(op.Data), token);
          break;
        case Op::Ping:
          co_await ws.async_ping(websocket::ping_data(op.Data), token);
          break;
        case Op::Close:
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.Code), op.Data), token);
          break;
        case Op::Drop:
          beast::get_lowest_layer(ws).socket().close(ec);
          break;
      }
    }
  }

 private:
  struct Op {
    enum Kind { Text, Binary, Ping, Close, Drop } Kind;
    std::string Data;
    uint16_t Code = 0;
  };
  // Operations run on the server's I/O thread, one after the other.
  void push(Op op) {
    auto self = this->shared_from_this();
    asio::post(wake.get_executor(), [self, op = std::move(op)]() mutable {
      self->ops_.push_back(std::move(op));
      self->wake.cancel();
    });
  }

  asio::steady_timer wake;
  asio::steady_timer holdTimer;
  std::deque<Op> ops_;
  bool dead_ = false;
  std::atomic<bool> hold_{false};
};

class WsServer {
 public:
  // With a certificate and key the server speaks TLS.
  explicit WsServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      ctx_.emplace(ssl::context::tls_server);
      ctx_->use_certificate_chain_file(tls->first);
      ctx_->use_private_key_file(tls->second, ssl::context::pem);
    }
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WsServer() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : all_) c->drop();
    });
    // Let the drops run, then end the loop.
    std::this_thread::sleep_for(50ms);
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  std::shared_ptr<ServerConn> waitConnection(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !fresh_.empty(); })) return nullptr;
    auto c = fresh_.front();
    fresh_.pop_front();
    return c;
  }
  size_t upgrades() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_.size();
  }
  size_t tlsFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    return tlsFailures_;
  }
  Clock::time_point upgradeTime(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.at(i);
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (ctx_)
        asio::co_spawn(ioc_, serve<beast::ssl_stream<beast::tcp_stream>>(std::move(sock)), asio::detached);
      else
        asio::co_spawn(ioc_, serve<beast::tcp_stream>(std::move(sock)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(tcp::socket sock) {
    std::shared_ptr<ServerConnImpl<Stream>> c;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      c = std::make_shared<ServerConnImpl<Stream>>(ioc_, std::move(sock));
    } else {
      c = std::make_shared<ServerConnImpl<Stream>>(ioc_, std::move(sock), *ctx_);
      auto [ec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                              asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard<std::mutex> lock(mu_);
        ++tlsFailures_;
        co_return;
      }
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    std::ostringstream header;
    header << req.base();
    c->Target = std::string(req.target());
    c->Header = header.str();
    c->HostHeader = std::string(req[http::field::host]);
    // The server's longer messages come in fragments, which the host joins.
    c->ws.auto_fragment(true);
    c->ws.write_buffer_bytes(1000);
    auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all_.push_back(c);
      fresh_.push_back(c);
      times_.push_back(Clock::now());
      cv_.notify_all();
    }
    asio::co_spawn(ioc_, c->writer(), asio::detached);
    co_await c->reader();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ServerConn>> all_;
  std::deque<std::shared_ptr<ServerConn>> fresh_;
  std::vector<Clock::time_point> times_;
  size_t tlsFailures_ = 0;
};

// ---------------------------------------------------------------------------
// Plain sockets for the raw server and the proxy.

int listenLoopback(unsigned short& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readExact(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Reads an HTTP head byte by byte, up to and including the blank line.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && ::read(fd, &c, 1) == 1) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts connections on a thread and hands each to a function of its own
// thread; stop() ends both.
class SocketServer {
 public:
  explicit SocketServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
          close(c);
          return;
        }
        clients_.push_back(c);
        workers_.emplace_back([this, c] { handle_(c); });
      }
    });
  }
  ~SocketServer() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int c : clients_) shutdown(c, SHUT_RDWR);
    }
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
    for (int c : clients_) close(c);
    close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  std::function<void(int)> handle_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// An HTTP CONNECT proxy that sends every tunnel to one loopback port and
// records the requests it saw.
class ConnectProxy {
 public:
  ConnectProxy(unsigned short upstream, std::string requiredAuth = {})
      : upstream_(upstream), auth_(std::move(requiredAuth)), server_([this](int c) { serve(c); }) {}
  unsigned short port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void stop() { server_.stop(); }

 private:
  void serve(int c) {
    std::string head = readHead(c);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head);
    }
    if (!auth_.empty() && head.find("\r\nProxy-Authorization: " + auth_ + "\r\n") == std::string::npos) {
      writeAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      shutdown(c, SHUT_WR);
      return;
    }
    int up = connectLoopback(upstream_);
    if (up < 0) {
      writeAll(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    writeAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(fds, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) done = true;
      }
      if (done) break;
    }
    // Either side's end ends the tunnel for both.
    shutdown(c, SHUT_RDWR);
    close(up);
  }

  unsigned short upstream_;
  std::string auth_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  SocketServer server_;
};

// ---------------------------------------------------------------------------
// Environment variables set for one test and restored after it.

class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    save(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v)
        setenv(n.c_str(), v->c_str(), 1);
      else
        unsetenv(n.c_str());
    }
  }

 private:
  void save(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---------------------------------------------------------------------------

class Signaling : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env.unset(n);
  }
  void TearDown() override {
    stopLoop();
    joinSession();
  }

  SessionArgs args(const std::string& url) { return SessionArgs{url, "123456789", "1234", "linux", "my pc&co"}; }

  // signalingLoop on a thread of its own; end it with stopLoop.
  void startLoop(const std::string& url) {
    sessionArgs = args(url);
    loop = std::thread([this] { signalingLoop(sessionArgs, recorder, stop.get_token(), timings); });
  }

  // Requests the stop, which closes the loop's open connection, and stops
  // the servers given.
  void stopLoop(std::initializer_list<std::function<void()>> stoppers = {}) {
    if (!loop.joinable()) return;
    stop.request_stop();
    for (auto& s : stoppers) s();
    loop.join();
  }

  // One runSession on a thread of its own; joinSession waits for its end.
  void runSessionAsync(const std::string& url) {
    sessionArgs = args(url);
    session = std::thread([this] { runSession(sessionArgs, recorder, timings); });
  }
  void joinSession() {
    if (session.joinable()) session.join();
  }

  std::string wsURL(unsigned short port, const std::string& rest = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(port) + rest;
  }

  LogCapture log;
  ScopedEnv env;
  Recorder recorder;
  SessionArgs sessionArgs;
  // Short periods, so that no test waits 20 seconds for a ping or 3 for a
  // reconnect; a test may change them before it starts the connection.
  SignalingTimings timings{kKeepAlive, kPause, 5s};
  std::stop_source stop;
  std::thread loop;
  std::thread session;
};

// The registration: the exact target with the rebuilt query, only the
// headers an upgrade needs, and "Online as" with the grouped ID.
TEST_F(Signaling, RegistersWithTheExactQueryAndOnlyTheRequiredHeaders) {
  WsServer server;
  startLoop(wsURL(server.port(), "/ws?role=viewer&keep=a+b"));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Target, "/ws?id=123456789&keep=a+b&mode=frames&name=my+pc%26co&os=linux&pin=" +
                              std::string(kPinHash) + "&role=host");
  EXPECT_EQ(conn->HostHeader, "127.0.0.1:" + std::to_string(server.port()));
  std::set<std::string> names;
  std::istringstream head(conn->Header);
  std::string line;
  std::getline(head, line);
  EXPECT_EQ(line.rfind("GET /ws?", 0), 0u) << line;
  while (std::getline(head, line) && line != "\r") {
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    names.insert(name);
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}))
      << conn->Header;
  EXPECT_NE(conn->Header.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  ASSERT_TRUE(log.waitFor("Online as"));
  EXPECT_EQ(log.matching("Online as"), std::vector<std::string>{"Online as 123-456-789"});
  // The log line format: date and time, a blank, the text.
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Online as 123-456-789$)");
  bool found = false;
  for (const auto& l : log.lines()) found = found || std::regex_match(l, prefix);
  EXPECT_TRUE(found);
  stopLoop({[&] { server.stop(); }});
}

TEST_F(Signaling, PingsCarryTheTimeAndFollowThePeriod) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  auto online = Clock::now();
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Message m;
    ASSERT_TRUE(conn->nextMessage(m, 3s));
    int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    arrivals.push_back(Clock::now());
    EXPECT_FALSE(m.Binary);
    std::smatch t;
    ASSERT_TRUE(std::regex_match(m.Data, t, std::regex(R"(^\{"type":"ping","t":(\d+)\}\n$)"))) << m.Data;
    int64_t ms = std::stoll(t[1]);
    EXPECT_GE(ms, before - 1000);
    EXPECT_LE(ms, after);
  }
  // The first ping one period after the start, then one per period.
  EXPECT_GE(arrivals[0] - online, kKeepAlive - 100ms);
  EXPECT_GE(arrivals[2] - arrivals[0], 2 * kKeepAlive - 100ms);
  EXPECT_LE(arrivals[2] - arrivals[0], 2 * kKeepAlive + 1s);
  stopLoop({[&] { server.stop(); }});
}

TEST_F(Signaling, DispatchesTextAndBinaryMessagesAlike) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->sendText(R"({"type":"controller_joined","sessionId":"s1"})"
                 "\n");
  conn->sendBinary(R"({"type":"answer","sessionId":"s1","sdp":{"type":"Answer","sdp":"v=0\r\n"}})");
  conn->sendText(
      R"({"type":"ice","sessionId":"s1","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  conn->sendBinary(R"({"type":"input","event":{"kind":"keydown","key":"a"}})");
  conn->sendText(R"({"type":"input"})");                                    // no event: nothing
  conn->sendText(R"({"type":"Input","event":{"kind":"x"}})");               // another type
  conn->sendText(R"({"type":"ping","t":5})");                               // not for the host
  conn->sendText(R"({"type":"ice","candidate":{"sdpMLineIndex":65536}})");  // undecodable
  conn->sendText(R"({"type":"answer"}{"type":"answer"})");                  // two values
  conn->sendText("null");
  conn->sendBinary(R"({"TYPE":"controller_left","SessionID":"s1","extra":[1]})");
  ASSERT_TRUE(recorder.waitCalls(5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"joined s1", "answer s1 answer:5",
                                                        "ice s1 candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                                        "input keydown a", "left s1"}));
  EXPECT_EQ(recorder.iceServers(),
            (std::vector<std::string>{"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"}));
  // The handler's sendSignal reaches the server as one text message.
  SignalMsg offer;
  offer.Type = "offer";
  offer.SessionID = "s1";
  offer.SDP = SessionDescription{"offer", "v=0\r\n"};
  recorder.sender(0)(offer);
  Message m;
  do {
    ASSERT_TRUE(conn->nextMessage(m));
  } while (m.Data.find("\"ping\"") != std::string::npos);
  EXPECT_FALSE(m.Binary);
  EXPECT_EQ(m.Data, encodeSignalMsg(offer));
  EXPECT_TRUE(log.matching("disconnected").empty());
  stopLoop({[&] { server.stop(); }});
}

// A message far above the usual 16 MB read limit, sent in fragments of 1000
// bytes, arrives whole.
// Messages up to the limit are read whole; a longer one ends the connection
// with close code 1009 and a log line, and the host dials again.
TEST_F(Signaling, MessagesPastTheLimitEndTheConnectionWith1009ThenItDialsAgain) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto first = server.waitConnection();
  ASSERT_TRUE(first);
  const std::string head = R"({"type":"answer","sessionId":"big","sdp":{"type":"answer","sdp":")";
  const std::string tail = "\"}}";
  std::string fits(4 * 1024 * 1024 - head.size() - tail.size(), 'x');
  first->sendBinary(head + fits + tail);
  ASSERT_TRUE(recorder.waitCalls(1, 10s));
  EXPECT_EQ(recorder.calls()[0], "answer big answer:" + std::to_string(fits.size()));

  first->sendText(head + fits + "y" + tail);  // one byte too long
  first->sendText(R"({"type":"controller_left","sessionId":"after"})");
  ASSERT_TRUE(first->waitEnded(5s));
  EXPECT_EQ(first->closeCode(), 1009);
  ASSERT_TRUE(log.waitFor("disconnected: "));
  auto lines = log.matching("disconnected: ");
  EXPECT_NE(lines[0].find("1009"), std::string::npos) << lines[0];
  EXPECT_EQ(recorder.calls().size(), 1u);  // nothing after the long message was read

  auto second = server.waitConnection(3s);
  ASSERT_TRUE(second);
  second->sendText(R"({"type":"controller_left","sessionId":"again"})");
  ASSERT_TRUE(recorder.waitCalls(2));
  EXPECT_EQ(recorder.calls()[1], "left again");
  stopLoop({[&] { server.stop(); }});
}

TEST_F(Signaling, AnswersAServerPingWithoutALogLine) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->ping("are-you-there");
  EXPECT_TRUE(conn->waitPong("are-you-there", 2s));
  conn->sendText(R"({"type":"controller_left","sessionId":"after-ping"})");
  ASSERT_TRUE(recorder.waitCalls(1));
  EXPECT_EQ(log.lines().size(), 1u);  // "Online as" only
  stopLoop({[&] { server.stop(); }});
}

// A server close: the close is answered, "disconnected" is logged, and the
// next dial comes one pause later. A sendSignal of the old connection drops
// its message instead of reaching the new one.
TEST_F(Signaling, ServerCloseGivesDisconnectedThenANewDialAfterThePause) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto first = server.waitConnection();
  ASSERT_TRUE(first);
  first->sendText(R"({"type":"controller_joined","sessionId":"old"})");
  ASSERT_TRUE(recorder.waitCalls(1));
  first->closeWith(4000, "bye");
  EXPECT_TRUE(first->waitEnded(2s));
  EXPECT_EQ(first->closeCode(), 4000);  // the host's reply echoes the code
  ASSERT_TRUE(log.waitFor("disconnected: "));
  auto closedAt = Clock::now();
  auto second = server.waitConnection(3s);
  ASSERT_TRUE(second);
  EXPECT_GE(server.upgradeTime(1) - closedAt, kPause - 100ms);
  auto lines = log.matching("disconnected: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("4000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bye"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.waitCount("Online as", 2, 2s));

  SignalMsg stale;
  stale.Type = "ice";
  stale.SessionID = "old";
  recorder.sender(0)(stale);  // the first connection's sendSignal
  SignalMsg fresh;
  fresh.Type = "marker";
  second->sendText(R"({"type":"controller_joined","sessionId":"new"})");
  ASSERT_TRUE(recorder.waitCalls(2));
  recorder.sender(1)(fresh);
  Message m;
  do {
    ASSERT_TRUE(second->nextMessage(m));
  } while (m.Data.find("\"ping\"") != std::string::npos);
  EXPECT_EQ(m.Data, encodeSignalMsg(fresh));
  stopLoop({[&] { server.stop(); }});
}

// The host's own stop, during a dial, while a connection is open, and during
// the pause after one: the dial or the connection is ended at once (the
// server sees it end), the pause is cut short, and the loop returns with no
// line of its own ("connect error", "disconnected") and no new dial.
TEST_F(Signaling, AStopEndsTheDialTheOpenConnectionOrThePauseAtOnce) {
  enum class Phase { Dial, Open, Pause };
  const std::pair<const char*, Phase> cases[] = {{"dial", Phase::Dial}, {"open", Phase::Open}, {"pause", Phase::Pause}};
  size_t online = 0, disconnected = 0;  // lines so far
  for (const auto& [name, phase] : cases) {
    SCOPED_TRACE(name);
    timings = {kKeepAlive, 30s, 30s};
    stop = std::stop_source();
    std::atomic<int> silentDials{0};
    SocketServer silent([&](int c) {  // takes TCP, never answers the upgrade
      ++silentDials;
      char b[4096];
      while (::read(c, b, sizeof b) > 0) {
      }
    });
    WsServer server;
    decltype(server.waitConnection()) conn;
    if (phase == Phase::Dial) {
      startLoop(wsURL(silent.port()));
      for (auto until = Clock::now() + 5s; silentDials.load() == 0 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(silentDials.load(), 1);
    } else {
      startLoop(wsURL(server.port()));
      conn = server.waitConnection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(log.waitCount("Online as", ++online, 5s));
      if (phase == Phase::Pause) {
        conn->closeWith(4000, "bye");
        ASSERT_TRUE(log.waitCount("disconnected: ", ++disconnected, 5s));
      }
    }
    const auto asked = Clock::now();
    stopLoop();
    EXPECT_LE(Clock::now() - asked, 2s);
    if (conn) {
      EXPECT_TRUE(conn->waitEnded(2s));
    }
    EXPECT_TRUE(log.matching("connect error: ").empty());
    EXPECT_EQ(log.matching("disconnected: ").size(), disconnected);
    EXPECT_EQ(log.matching("Online as").size(), online);
    EXPECT_EQ(server.upgrades(), phase == Phase::Dial ? 0u : 1u);
    EXPECT_EQ(silentDials.load(), phase == Phase::Dial ? 1 : 0);
    silent.stop();
  }
}

// A server that accepts the upgrade and drops TCP at once: online, then
// disconnected, then a new attempt, for ever; no ping in so short a life.
TEST_F(Signaling, ReconnectsForEverAfterImmediateDrops) {
  WsServer server;
  startLoop(wsURL(server.port()));
  for (int i = 0; i < 3; ++i) {
    auto c = server.waitConnection(3s);
    ASSERT_TRUE(c) << i;
    c->drop();
    EXPECT_TRUE(c->waitEnded());
    EXPECT_EQ(c->pending(), 0u);
  }
  EXPECT_TRUE(log.waitCount("disconnected: ", 3, 2s));
  EXPECT_GE(log.matching("Online as 123-456-789").size(), 3u);
  stopLoop({[&] { server.stop(); }});
}

TEST_F(Signaling, HttpsURLIsNeverDialed) {
  WsServer server;
  startLoop("https://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(log.waitCount("connect error", 2, 3s));
  auto lines = log.matching("connect error");
  for (const auto& l : lines) EXPECT_EQ(l, "connect error: malformed ws or wss URL (retrying...)");
  EXPECT_EQ(server.upgrades(), 0u);
  stopLoop();
}

TEST_F(Signaling, UserInformationAndUnparsableURLsAreRefused) {
  WsServer server;
  runSession(args("ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/"), recorder, timings);
  runSession(args("ws://[::1/"), recorder, timings);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "connect error: malformed ws or wss URL (retrying...)");
  EXPECT_EQ(lines[1].substr(20).rfind("invalid server URL: parse \"ws://[::1/\": ", 0), 0u) << lines[1];
  EXPECT_EQ(server.upgrades(), 0u);
}

TEST_F(Signaling, RefusedConnectionIsAConnectError) {
  unsigned short port;
  int fd = listenLoopback(port);
  close(fd);  // nothing listens there now
  runSession(args(wsURL(port)), recorder, timings);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 14), " (retrying...)");
}

// A server that takes the TCP connection and never answers the upgrade.
TEST_F(Signaling, TheWholeDialHasATimeLimit) {
  timings = {kKeepAlive, kPause, 400ms};
  SocketServer silent([](int c) {
    char b[4096];
    while (::read(c, b, sizeof b) > 0) {
    }
  });
  auto start = Clock::now();
  runSession(args(wsURL(silent.port())), recorder, timings);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 350ms);
  EXPECT_LE(took, 3s);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timeout"), std::string::npos) << lines[0];
  silent.stop();
}

TEST_F(Signaling, AHandshakeRefusedByTheServerIsAConnectError) {
  SocketServer refusing([](int c) {
    readHead(c);
    writeAll(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  runSession(args(wsURL(refusing.port())), recorder, timings);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("403"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.matching("Online as").empty());
  refusing.stop();
}

// ---------------------------------------------------------------------------
// The raw server: a hand-made upgrade, then frames read as bytes.

struct Frame {
  bool Fin;
  int Opcode;
  bool Masked;
  std::string Payload;
};

bool readFrame(int fd, Frame& f) {
  unsigned char h[2];
  if (!readExact(fd, h, 2)) return false;
  f.Fin = h[0] & 0x80;
  f.Opcode = h[0] & 0x0f;
  f.Masked = h[1] & 0x80;
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    unsigned char e[2];
    if (!readExact(fd, e, 2)) return false;
    len = (uint64_t(e[0]) << 8) | e[1];
  } else if (len == 127) {
    unsigned char e[8];
    if (!readExact(fd, e, 8)) return false;
    len = 0;
    for (unsigned char b : e) len = (len << 8) | b;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.Masked && !readExact(fd, mask, 4)) return false;
  f.Payload.resize(len);
  if (len && !readExact(fd, f.Payload.data(), len)) return false;
  for (size_t i = 0; i < len; ++i) f.Payload[i] = static_cast<char>(f.Payload[i] ^ mask[i % 4]);
  return true;
}

std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return base64(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

TEST_F(Signaling, LongMessagesGoOutAsMaskedFragmentsOfAtMost4096Bytes) {
  std::mutex mu;
  std::condition_variable cv;
  std::string head;
  std::vector<Frame> frames;
  SocketServer raw([&](int c) {
    std::string h = readHead(c);
    auto k = h.find("Sec-WebSocket-Key: ");
    std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
    writeAll(c,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 acceptKey(key) + "\r\n\r\n");
    std::string joined = R"({"type":"controller_joined","sessionId":"raw"})";
    writeAll(c, std::string("\x81", 1) + static_cast<char>(joined.size()) + joined);
    {
      std::lock_guard<std::mutex> lock(mu);
      head = h;
    }
    Frame f;
    while (readFrame(c, f)) {
      std::lock_guard<std::mutex> lock(mu);
      frames.push_back(f);
      cv.notify_all();
    }
  });
  startLoop(wsURL(raw.port(), "/raw"));
  ASSERT_TRUE(recorder.waitCalls(1));
  SignalMsg big;
  big.Type = "offer";
  big.SessionID = "raw";
  big.SDP = SessionDescription{"offer", std::string(10000, 'a') + "<end>"};
  recorder.sender(0)(big);
  std::string expected = encodeSignalMsg(big);
  std::string assembled;
  size_t dataFrames = 0;
  ASSERT_TRUE(waitFor(mu, cv, 5s, [&] {
    assembled.clear();
    dataFrames = 0;
    for (const auto& f : frames) {
      if (f.Opcode >= 8) continue;  // control frames may come between fragments
      ++dataFrames;
      assembled += f.Payload;
      if (f.Fin) return true;
    }
    return false;
  }));
  EXPECT_EQ(assembled, expected);
  {
    std::lock_guard<std::mutex> lock(mu);
    bool first = true;
    for (const auto& f : frames) {
      if (f.Opcode >= 8) continue;
      EXPECT_TRUE(f.Masked);
      EXPECT_LE(f.Payload.size(), 4096u);
      EXPECT_EQ(f.Opcode, first ? 1 : 0);  // text, then continuations
      first = false;
      if (f.Fin) break;
    }
    EXPECT_GE(dataFrames, 3u);
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos) << head;
    EXPECT_EQ(head.find("Origin"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
  }
  stopLoop({[&] { raw.stop(); }});
}

// ---------------------------------------------------------------------------
// sendSignal from many threads at once, and while the server reads nothing.

std::string filler(size_t n, char c) { return std::string(n, c); }

TEST_F(Signaling, ManyThreadsSendingAtOnceEachMessageArrivesWhole) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->sendText(R"({"type":"controller_joined","sessionId":"many"})");
  ASSERT_TRUE(recorder.waitCalls(1));
  SendSignal send = recorder.sender(0);
  constexpr int kThreads = 8, kEach = 25;
  std::multiset<std::string> sent;
  std::mutex sentMu;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        SignalMsg m;
        m.Type = "ice";
        m.SessionID = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                      filler(4097 + static_cast<size_t>((t * 7919 + i * 104729) % 16000), static_cast<char>('a' + t));
        send(m);
        std::lock_guard<std::mutex> lock(sentMu);
        sent.insert(encodeSignalMsg(m));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> got;
  while (got.size() < sent.size()) {
    Message m;
    ASSERT_TRUE(conn->nextMessage(m)) << got.size() << " of " << sent.size();
    if (m.Data.find("\"ping\"") != std::string::npos) continue;
    EXPECT_FALSE(m.Binary);
    got.insert(m.Data);
  }
  EXPECT_TRUE(got == sent);
  stopLoop({[&] { server.stop(); }});
}

TEST_F(Signaling, SendSignalNeverWaitsForTheNetwork) {
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->holdReads(true);
  conn->sendText(R"({"type":"controller_joined","sessionId":"stalled"})");
  ASSERT_TRUE(recorder.waitCalls(1));
  SendSignal send = recorder.sender(0);
  // Far more than the socket buffers hold while nobody reads.
  constexpr int kCount = 96;
  auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    SignalMsg m;
    m.Type = "offer";
    m.SessionID = std::to_string(i);
    m.SDP = SessionDescription{"offer", filler(256 * 1024, 'z')};
    send(m);
  }
  auto took = Clock::now() - start;
  EXPECT_LT(took, 2s);
  conn->holdReads(false);
  int next = 0;
  while (next < kCount) {
    Message m;
    ASSERT_TRUE(conn->nextMessage(m, 10s)) << next;
    if (m.Data.find("\"ping\"") != std::string::npos) continue;
    auto got = decodeSignalMsg(m.Data);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SessionID, std::to_string(next));  // one thread's messages keep their order
    ++next;
  }
  stopLoop({[&] { server.stop(); }});
}

// A handler that waits, inside the read loop, for a message that another
// thread sends meanwhile, as the WebRTC stack sends candidates while the
// signaling task waits on it for an offer. Writes must not need the read loop.
TEST_F(Signaling, MessagesGoOutWhileAHandlerHoldsTheReadLoop) {
  WsServer server;
  std::promise<void> delivered;
  std::future<void> deliveredFuture = delivered.get_future();
  std::atomic<bool> sawDelivery{false};
  struct Holding : Recorder {
    std::future<void>* Delivered = nullptr;
    std::atomic<bool>* Saw = nullptr;
    void controllerJoined(const SignalMsg& msg, const std::vector<std::string>& ice,
                          const SendSignal& sendSignal) override {
      std::thread stack([sendSignal, id = msg.SessionID] {
        SignalMsg candidate;
        candidate.Type = "ice";
        candidate.SessionID = id;
        candidate.Candidate = IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt};
        sendSignal(candidate);
      });
      *Saw = Delivered->wait_for(5s) == std::future_status::ready;
      stack.join();
      Recorder::controllerJoined(msg, ice, sendSignal);
    }
  } holding;
  holding.Delivered = &deliveredFuture;
  holding.Saw = &sawDelivery;
  SessionArgs a = args(wsURL(server.port()));
  std::thread run([&] { runSession(a, holding, timings); });
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->sendText(R"({"type":"controller_joined","sessionId":"held"})");
  Message m;
  do {
    ASSERT_TRUE(conn->nextMessage(m));
  } while (m.Data.find("\"ping\"") != std::string::npos);
  EXPECT_NE(m.Data.find("\"type\":\"ice\",\"sessionId\":\"held\""), std::string::npos) << m.Data;
  delivered.set_value();
  ASSERT_TRUE(holding.waitCalls(1));
  EXPECT_TRUE(sawDelivery);
  conn->closeWith(1000, "");
  run.join();
}

// ---------------------------------------------------------------------------
// wss against a certificate authority made for the test.

struct Certs {
  std::string Dir, CA, GoodCert, GoodKey, WrongCert, WrongKey, CNOnlyCert, CNOnlyKey;
  bool Ok = false;
};

const Certs& certs() {
  static Certs c =
      [] {
        Certs r;
        char tmpl[] = "/tmp/farlook-signaling-certs-XXXXXX";
        r.Dir = mkdtemp(tmpl);
        r.CA = r.Dir + "/ca.pem";
        r.GoodCert = r.Dir + "/good.pem";
        r.GoodKey = r.Dir + "/good.key";
        r.WrongCert = r.Dir + "/wrong.pem";
        r.WrongKey = r.Dir + "/wrong.key";
        r.CNOnlyCert = r.Dir + "/cnonly.pem";
        r.CNOnlyKey = r.Dir + "/cnonly.key";
        std::ofstream(r.Dir + "/good.ext") << "subjectAltName=DNS:localhost,DNS:farlook-signal.test,IP:127.0.0.1\n"
                                              "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::ofstream(r.Dir + "/wrong.ext")
            << "subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        // The right name, but only in the subject's CN.
        std::ofstream(r.Dir + "/cnonly.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::string d = r.Dir;
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string script = "cd " + d + " && openssl req -x509 -new" + ec +
                             " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Farlook Test CA'"
                             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                             " && openssl req -new" +
                             ec +
                             " -keyout good.key -out good.csr -subj /CN=localhost"
                             " && openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                             " -out good.pem -extfile good.ext"
                             " && openssl req -new" +
                             ec +
                             " -keyout wrong.key -out wrong.csr -subj /CN=other.test"
                             " && openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                             " -out wrong.pem -extfile wrong.ext"
                             " && openssl req -new" +
                             ec +
                             " -keyout cnonly.key -out cnonly.csr -subj /CN=localhost"
                             " && openssl x509 -req -in cnonly.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                             " -out cnonly.pem -extfile cnonly.ext";
        r.Ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
        return r;
      }();
  return c;
}

TEST_F(Signaling, WssWithATrustedCertificateComesOnline) {
  ASSERT_TRUE(certs().Ok);
  env.set("SSL_CERT_FILE", certs().CA);
  WsServer server({{certs().GoodCert, certs().GoodKey}});
  for (std::string host : {"localhost", "127.0.0.1"}) {
    runSessionAsync("wss://" + host + ":" + std::to_string(server.port()) + "/ws");
    auto conn = server.waitConnection();
    ASSERT_TRUE(conn) << host;
    EXPECT_EQ(conn->Target, "/ws?" + std::string(kQuery));
    conn->sendText(R"({"type":"controller_left","sessionId":")" + host + "\"}");
    conn->closeWith(1000, "");
    joinSession();
  }
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"left localhost", "left 127.0.0.1"}));
  EXPECT_EQ(log.matching("Online as").size(), 2u);
  EXPECT_TRUE(log.matching("connect error").empty());
}

TEST_F(Signaling, WssRefusesAWrongNameAndAnUntrustedAuthority) {
  ASSERT_TRUE(certs().Ok);
  env.set("SSL_CERT_FILE", certs().CA);
  WsServer wrong({{certs().WrongCert, certs().WrongKey}});
  runSession(args("wss://localhost:" + std::to_string(wrong.port()) + "/ws"), recorder, timings);
  env.set("SSL_CERT_FILE", "/dev/null");
  WsServer untrusted({{certs().GoodCert, certs().GoodKey}});
  runSession(args("wss://localhost:" + std::to_string(untrusted.port()) + "/ws"), recorder, timings);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("tls: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mismatch"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("tls: "), std::string::npos) << lines[1];
  EXPECT_TRUE(log.matching("Online as").empty());
  EXPECT_EQ(wrong.upgrades() + untrusted.upgrades(), 0u);
}

// A certificate that names the host only in its subject's CN, with no
// subjectAltName at all, is refused, as browsers refuse it.
TEST_F(Signaling, WssRefusesACertificateThatNamesTheHostOnlyInItsCommonName) {
  ASSERT_TRUE(certs().Ok);
  env.set("SSL_CERT_FILE", certs().CA);
  WsServer cnOnly({{certs().CNOnlyCert, certs().CNOnlyKey}});
  runSessionAsync("wss://localhost:" + std::to_string(cnOnly.port()) + "/ws");
  // Should it come online, the server's end ends the session.
  const auto end = Clock::now() + 5s;
  while (log.matching("connect error").empty() && log.matching("Online as").empty() && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  cnOnly.stop();
  joinSession();
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tls: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mismatch"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.matching("Online as").empty());
  EXPECT_EQ(cnOnly.upgrades(), 0u);
}

// ---------------------------------------------------------------------------
// Proxies.

TEST_F(Signaling, HttpProxyWithCredentialsSeesTheTunnel) {
  WsServer server;
  ConnectProxy proxy(server.port(), "Basic " + base64("user:pw"));
  env.set("HTTP_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  std::string hostPort = "farlook-signal.test:" + std::to_string(server.port());
  runSessionAsync("ws://" + hostPort + "/ws");
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->HostHeader, hostPort);
  EXPECT_EQ(conn->Target, "/ws?" + std::string(kQuery));
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort +
                         "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
  conn->closeWith(1000, "");
  joinSession();
  EXPECT_EQ(log.matching("Online as").size(), 1u);
}

TEST_F(Signaling, HttpsProxyCarriesTlsThroughTheTunnel) {
  ASSERT_TRUE(certs().Ok);
  env.set("SSL_CERT_FILE", certs().CA);
  WsServer server({{certs().GoodCert, certs().GoodKey}});
  ConnectProxy proxy(server.port());
  env.set("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  env.set("HTTP_PROXY", "http://127.0.0.1:1");  // for ws only: not used here
  std::string hostPort = "farlook-signal.test:" + std::to_string(server.port());
  runSessionAsync("wss://" + hostPort + "/ws");
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("CONNECT " + hostPort + " HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[0].find("Proxy-Authorization"), std::string::npos);
  conn->closeWith(1000, "");
  joinSession();
}

TEST_F(Signaling, ProxyRefusalIsAConnectError) {
  WsServer server;
  ConnectProxy proxy(server.port(), "Basic " + base64("user:pw"));
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  runSession(args("ws://farlook-signal.test:" + std::to_string(server.port()) + "/ws"), recorder, timings);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("407"), std::string::npos) << lines[0];
  EXPECT_EQ(server.upgrades(), 0u);
}

// A name of this machine's hosts file that points to loopback, other than
// "localhost" (which is never proxied anyway).
std::optional<std::string> loopbackNameFromHostsFile() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::string addr, name;
    if (!(in >> addr) || addr.rfind("127.", 0) != 0) continue;
    while (in >> name)
      if (name.rfind("localhost", 0) != 0) return name;
  }
  return std::nullopt;
}

TEST_F(Signaling, LoopbackAndNoProxyNamesAreDialedDirectly) {
  WsServer server;
  ConnectProxy proxy(server.port());
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  runSessionAsync(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  conn->closeWith(1000, "");
  joinSession();
  auto name = loopbackNameFromHostsFile();
  if (name) {
    env.set("no_proxy", "other.test, " + *name);
    runSessionAsync("ws://" + *name + ":" + std::to_string(server.port()) + "/ws");
    conn = server.waitConnection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->HostHeader, *name + ":" + std::to_string(server.port()));
    conn->closeWith(1000, "");
    joinSession();
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(log.matching("Online as").size(), name ? 2u : 1u);
  if (!name) GTEST_SKIP() << "no loopback name besides localhost in /etc/hosts for NO_PROXY";
}

// A server that takes the upgrade and then neither sends nor answers a
// WebSocket ping: the host notices within its dead-link period (a ping goes
// out halfway), logs the loss and dials again.
TEST_F(Signaling, ASilentServerThatAnswersNoPingIsLeftAndDialedAgain) {
  timings = {kKeepAlive, kPause, 5s, 1s};
  std::atomic<int> dials{0};
  std::atomic<int> pings{0};
  SocketServer raw([&](int c) {
    std::string h = readHead(c);
    auto k = h.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return;
    std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
    writeAll(c,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 acceptKey(key) + "\r\n\r\n");
    ++dials;
    Frame f;
    while (readFrame(c, f))
      if (f.Opcode == 9) ++pings;
  });
  startLoop(wsURL(raw.port()));
  ASSERT_TRUE(log.waitFor("Online as"));
  auto online = Clock::now();
  ASSERT_TRUE(log.waitFor("disconnected: ", 4s));
  auto took = Clock::now() - online;
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 2500ms);
  EXPECT_GE(pings.load(), 1);
  auto lines = log.matching("disconnected: ");
  EXPECT_NE(lines[0].find("pong"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.waitCount("Online as", 2, 3s));
  EXPECT_GE(dials.load(), 2);
  stopLoop({[&] { raw.stop(); }});
}

// A server that sends nothing but answers pings, as every WebSocket server
// does, stays connected however long it is quiet.
TEST_F(Signaling, AQuietServerThatAnswersPingsStaysConnected) {
  timings = {10s, kPause, 5s, 600ms};
  WsServer server;
  startLoop(wsURL(server.port()));
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(log.matching("disconnected: ").empty());
  conn->sendText(R"({"type":"controller_left","sessionId":"still-here"})");
  ASSERT_TRUE(recorder.waitCalls(1));
  EXPECT_EQ(server.upgrades(), 1u);
  stopLoop({[&] { server.stop(); }});
}

// A server that closes TCP after reading the upgrade request sent no status
// at all, and the line says so.
TEST_F(Signaling, AServerThatClosesBeforeAnsweringTheUpgradeIsLoggedAsSuch) {
  SocketServer closing([](int c) {
    readHead(c);
    shutdown(c, SHUT_RDWR);
  });
  runSession(args(wsURL(closing.port())), recorder, timings);
  auto lines = log.matching("connect error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("HTTP"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no answer to the upgrade"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("end of stream"), std::string::npos) << lines[0];
  closing.stop();
}

// A server URL whose query holds pairs that cannot be decoded, and bytes a
// strict URL parser refuses, is dialed: the bad pair is dropped, the others
// go out escaped.
TEST_F(Signaling, AnUndecodableQueryPairIsDroppedAndTheHostDials) {
  WsServer server;
  startLoop(wsURL(server.port(), "/ws?c=%zz&d=1&e=a b[|<{\"^\\"));
  auto conn = server.waitConnection(3s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Target, "/ws?d=1&e=a+b%5B%7C%3C%7B%22%5E%5C&" + std::string(kQuery));
  EXPECT_TRUE(log.matching("invalid server URL").empty());
  EXPECT_TRUE(log.waitFor("Online as"));
  stopLoop({[&] { server.stop(); }});
}

// An upgrade answer that names an extension or a subprotocol the host never
// asked for fails the connection; the same answer without them comes online.
TEST_F(Signaling, AnUpgradeAnswerWithAnExtensionOrSubprotocolNeverAskedForIsRefused) {
  struct Case {
    std::string Extra;  // header lines added to a correct 101 answer
    std::string Error;  // in the connect error; empty: online
  };
  const std::vector<Case> cases = {
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "extension permessage-deflate"},
      {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=15\r\n",
       "extension permessage-deflate; client_max_window_bits=15"},
      {"Sec-WebSocket-Protocol: chat\r\n", "subprotocol chat"},
      {"", ""},
  };
  std::atomic<size_t> served{0};
  SocketServer raw([&](int c) {
    std::string h = readHead(c);
    auto k = h.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return;
    std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
    const Case& c0 = cases.at(served++);
    writeAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + c0.Extra +
                    "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n");
    // Closes at once when online, so that the session ends.
    writeAll(c, std::string("\x88\x02\x03\xe8", 4));
    char b[256];
    while (::read(c, b, sizeof b) > 0) {
    }
  });
  for (const Case& c : cases) {
    const size_t before = log.matching("connect error: ").size();
    runSession(args(wsURL(raw.port())), recorder, timings);
    auto errors = log.matching("connect error: ");
    if (c.Error.empty()) {
      EXPECT_EQ(errors.size(), before);
      EXPECT_EQ(log.matching("Online as").size(), 1u);
    } else {
      ASSERT_EQ(errors.size(), before + 1) << c.Extra;
      EXPECT_NE(errors.back().find("the server chose the " + c.Error + ", which was never asked for"),
                std::string::npos)
          << errors.back();
      EXPECT_TRUE(log.matching("Online as").empty()) << c.Extra;
    }
  }
  raw.stop();
}

// A protocol violation by a server that then keeps TCP open: the host sends
// its close frame, ends the link at once with the violation named (not at
// the next keep-alive, under another name), and dials again after the pause.
TEST_F(Signaling, AProtocolViolationEndsTheLinkAtOnceWithItsName) {
  // Pings so rare that only the violation can end the link in time.
  timings = {30s, kPause, 5s};
  struct Case {
    std::string Frame;  // as the server writes it
    std::string Named;  // in the "disconnected" line
    int CloseCode;      // of the host's close frame
  };
  const std::vector<Case> cases = {
      {std::string("\x81\x02\xff\xfe", 4), "not valid utf8", 1007},
      {std::string("\x83\x00", 2), "illegal opcode", 1002},
      {std::string("\xc1\x01x", 3), "illegal reserved bits", 1002},
      {std::string("\x81\x81\x01\x02\x03\x04x", 7), "was masked", 1002},
      {std::string("\x80\x01x", 3), "continuation frame was unexpected", 1002},
      {std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), "control frame size was invalid", 1002},
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> closeCodes;  // of the host's close frame, per connection
  std::vector<bool> hostEnded;  // the host ended TCP, per connection
  std::atomic<size_t> served{0};
  SocketServer raw([&](int c) {
    std::string h = readHead(c);
    auto k = h.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return;
    std::string key = h.substr(k + 19, h.find("\r\n", k) - k - 19);
    const size_t i = served++;
    writeAll(c,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 acceptKey(key) + "\r\n\r\n");
    if (i < cases.size()) writeAll(c, cases[i].Frame);
    int code = 0;
    Frame f;
    // Never closes by itself: reads until the host ends TCP.
    while (readFrame(c, f))
      if (f.Opcode == 8 && f.Payload.size() >= 2)
        code = (static_cast<unsigned char>(f.Payload[0]) << 8) | static_cast<unsigned char>(f.Payload[1]);
    std::lock_guard<std::mutex> lock(mu);
    closeCodes.resize(std::max(closeCodes.size(), i + 1));
    hostEnded.resize(std::max(hostEnded.size(), i + 1));
    closeCodes[i] = code;
    hostEnded[i] = true;
    cv.notify_all();
  });
  startLoop(wsURL(raw.port()));
  Clock::time_point lastDisconnected;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(log.waitCount("Online as", i + 1, 5s)) << i;
    const auto online = Clock::now();
    ASSERT_TRUE(log.waitCount("disconnected: ", i + 1, 3s)) << cases[i].Named;
    const auto took = Clock::now() - online;
    lastDisconnected = Clock::now();
    EXPECT_LT(took, 2s) << cases[i].Named;
    const std::string line = log.matching("disconnected: ").at(i);
    EXPECT_NE(line.find("protocol violation by the server"), std::string::npos) << line;
    EXPECT_NE(line.find(cases[i].Named), std::string::npos) << line;
    ASSERT_TRUE(waitFor(mu, cv, 3s, [&] { return hostEnded.size() > i && hostEnded[i]; })) << line;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(closeCodes[i], cases[i].CloseCode) << line;
  }
  // The next dial still waits the pause after the last violation.
  ASSERT_TRUE(log.waitCount("Online as", cases.size() + 1, 3s));
  EXPECT_GE(Clock::now() - lastDisconnected, kPause - 100ms);
  stopLoop({[&] { raw.stop(); }});
}

// At the thread limit. A child process, unprivileged, whose limit on
// threads (RLIMIT_NPROC) is set below what it runs: a dial then cannot make
// a thread, and neither can a handler; neither may end the process. With
// the limit raised again the host comes online, and a handler that finds no
// thread loses only its message.
class ThreadHungryHandlers final : public SignalHandlers {
 public:
  explicit ThreadHungryHandlers(std::function<void(bool)> limit) : limit_(std::move(limit)) {}
  void controllerJoined(const SignalMsg& msg, const std::vector<std::string>&, const SendSignal&) override {
    limit_(true);
    std::thread([] {}).join();  // throws: no thread can be made
    log::line("child: made a thread for " + msg.SessionID);
  }
  void answer(const SignalMsg&) override {}
  void ice(const SignalMsg&) override {}
  void controllerLeft(const SignalMsg& msg) override {
    limit_(false);
    log::line("child: left " + msg.SessionID);
  }
  void input(const InputEvent&) override {}

 private:
  std::function<void(bool)> limit_;
};

TEST_F(Signaling, AtTheThreadLimitTheHostGoesOnAndComesOnlineOnceThreadsCanBeMade) {
  WsServer server;
  const std::string url = wsURL(server.port());
  fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is never held to the limit: the child gives up root first.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(77);
    rlimit original{};
    getrlimit(RLIMIT_NPROC, &original);
    auto limit = [original](bool on) {
      rlimit l = original;
      if (on) l.rlim_cur = 1;
      setrlimit(RLIMIT_NPROC, &l);
    };
    limit(true);
    try {
      std::thread([] {}).join();
      _exit(77);  // the limit does not hold here
    } catch (const std::system_error&) {
    }
    // What escapes here would end the host's signaling thread, and with it
    // the host (std::terminate); the child ends the same way.
    try {
      ThreadHungryHandlers handlers(limit);
      const SessionArgs a{url, "123456789", "1234", "linux", "my pc&co"};
      runSession(a, handlers, timings);  // cannot dial: no I/O thread
      limit(false);
      runSession(a, handlers, timings);  // online until the server closes
    } catch (...) {
      std::abort();
    }
    _exit(0);
  }
  auto conn = server.waitConnection(10s);
  int status = 0;
  if (!conn) {
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "the thread limit cannot be set here";
    FAIL() << "the child never came online; status " << status;
  }
  conn->sendText(R"({"type":"controller_joined","sessionId":"hungry"})");
  conn->sendText(R"({"type":"controller_left","sessionId":"after"})");
  EXPECT_TRUE(log.waitFor("child: left after"));
  conn->closeWith(1000, "");
  const auto end = Clock::now() + 10s;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto errors = log.matching("connect error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no thread for the connection"), std::string::npos) << errors[0];
  EXPECT_EQ(log.matching("Online as").size(), 1u);
  EXPECT_EQ(log.matching("no thread for it").size(), 1u);
  EXPECT_TRUE(log.matching("child: made a thread").empty());
  EXPECT_EQ(server.upgrades(), 1u);
}

// ---------------------------------------------------------------------------
// Input must not hold up signaling: the real session handlers, a peer
// connection stack that only records, and a desktop that types as slowly as
// X11 does characters off the keyboard layout.

class SlowDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1000, 500}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput> records) override {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : records)
      if (r.DwFlags == 0x0004) typed.push_back(static_cast<char>(r.WScan));  // presses
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu);
    return typed;
  }
  std::mutex mu;
  std::string typed;
};

class StubChannel final : public webrtc::DataChannel {
 public:
  webrtc::ReadyState readyState() const override { return webrtc::ReadyState::Connecting; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 65535; }
  bool send(const webrtc::SharedBytes&) override { return false; }
  void onMessage(webrtc::MessageHandler h) override { Handler = std::move(h); }
  webrtc::MessageHandler Handler;
};

class StubPeer final : public webrtc::PeerConnection {
 public:
  std::shared_ptr<webrtc::DataChannel> createDataChannel(const std::string&, const webrtc::DataChannelInit&) override {
    auto ch = std::make_shared<StubChannel>();
    Channels.push_back(ch);
    return ch;
  }
  void onLocalCandidate(webrtc::CandidateHandler) override {}
  void onStateChange(webrtc::StateHandler) override {}
  std::optional<webrtc::Description> createOffer() override { return webrtc::Description{"offer", "v=0\r\n"}; }
  bool setLocalDescription(const webrtc::Description&) override { return true; }
  std::optional<webrtc::Description> localDescription() override { return webrtc::Description{"offer", "v=0\r\n"}; }
  bool setRemoteDescription(const webrtc::Description&) override { return true; }
  bool addIceCandidate(const std::string&) override { return true; }
  void close() override {}
  std::vector<std::shared_ptr<StubChannel>> Channels;
};

std::string textInput(const std::string& text) {
  return R"({"type":"input","event":{"kind":"text","text":")" + text + "\"}}";
}

TEST_F(Signaling, TypingOnEitherRoadNeverHoldsUpSignaling) {
  SlowDesktop desktop;
  Registry registry;
  std::mutex peersMu;
  std::vector<std::shared_ptr<StubPeer>> peers;
  Sessions sessions(registry, desktop, [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
    auto pc = std::make_shared<StubPeer>();
    std::lock_guard<std::mutex> lock(peersMu);
    peers.push_back(pc);
    return pc;
  });
  WsServer server;
  sessionArgs = args(wsURL(server.port()));
  session = std::thread([&] { runSession(sessionArgs, sessions, timings); });
  auto conn = server.waitConnection();
  ASSERT_TRUE(conn);

  // 150 characters from the server: 3 s of typing at 20 ms each.
  std::string fromServer;
  for (int i = 0; i < 150; ++i) fromServer += static_cast<char>('a' + i % 26);
  // The next message that is not one of the host's pings.
  auto nextSignal = [&](Message& m, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (conn->nextMessage(m, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
      if (m.Data.find("\"type\":\"ping\"") == std::string::npos) return true;
    return false;
  };
  conn->sendText(R"({"type":"controller_joined","sessionId":"first"})");
  Message m;
  ASSERT_TRUE(nextSignal(m, 5s));
  ASSERT_NE(m.Data.find("\"offer\""), std::string::npos);
  conn->sendText(textInput(fromServer));
  const auto sent = Clock::now();
  conn->sendText(R"({"type":"controller_joined","sessionId":"second"})");
  ASSERT_TRUE(nextSignal(m, 10s));
  const auto offerTook = Clock::now() - sent;
  EXPECT_NE(m.Data.find("\"sessionId\":\"second\""), std::string::npos) << m.Data;
  EXPECT_LT(offerTook, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(offerTook).count() << " ms";

  // The control road: the channel's handler returns at once as well.
  std::string fromControl;
  for (int i = 0; i < 100; ++i) fromControl += static_cast<char>('A' + i % 26);
  std::shared_ptr<StubChannel> control;
  {
    std::lock_guard<std::mutex> lock(peersMu);
    ASSERT_EQ(peers.size(), 2u);
    control = peers[0]->Channels.at(0);
  }
  const std::string payload = textInput(fromControl);
  const auto handed = Clock::now();
  control->Handler({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, false);
  const auto handlerTook = Clock::now() - handed;
  EXPECT_LT(handlerTook, 100ms);
  std::printf("offer behind 150 characters: %.1f ms; control handler with 100 characters: %.2f ms\n",
              std::chrono::duration<double, std::milli>(offerTook).count(),
              std::chrono::duration<double, std::milli>(handlerTook).count());

  // Everything is typed in the end, each road in its own order.
  const auto typingEnd = Clock::now() + 20s;
  while (desktop.text().size() < fromServer.size() + fromControl.size() && Clock::now() < typingEnd)
    std::this_thread::sleep_for(20ms);
  std::string lower, upper;
  for (char c : desktop.text()) (c >= 'a' && c <= 'z' ? lower : upper).push_back(c);
  EXPECT_EQ(lower, fromServer);
  EXPECT_EQ(upper, fromControl);
  server.stop();
  joinSession();
}

}  // namespace
}  // namespace farlook::host
