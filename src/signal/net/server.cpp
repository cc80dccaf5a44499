// farlook-signal's listener: the caps, the accept loop, TLS set-up. Asio
// only; the sessions (Beast) are in server_tcp.cpp and server_tls.cpp.
#include "signal/net/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "common/base/log.h"
#include "common/base/memory.h"
#include "signal/net/server_net.h"

namespace farlook::signal {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace detail;

std::filesystem::path defaultWebDir() { return FARLOOK_WEB_DIR; }

namespace {

std::string lowestAddress(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : ep.address().to_string();
}

}  // namespace

// Member order matters for destruction: the hub (in shared) lets go of its
// connections while the io_context they belong to still exists.
struct Server::Impl {
  explicit Impl(ServerConfig config) : shared(std::move(config)), acceptor(ioc) {
    shared.hub.setScheduler([&io = ioc](Clock::duration after, std::function<void(Clock::time_point)> job) {
      auto timer = std::make_shared<net::steady_timer>(io, after);
      timer->async_wait([timer, job = std::move(job)](error_code ec) {
        if (!ec) job(Clock::now());
      });
    });
  }

  void accept() {
    acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors or similar: pause instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](error_code tec) {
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
        error_code ignored;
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
        error_code ignored;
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
        serveTls(std::move(socket), *tls, shared, std::move(address), std::move(slot), std::move(halfOpen));
      } else {
        servePlain(std::move(socket), shared, std::move(address), std::move(slot), std::move(halfOpen));
      }
      accept();
    });
  }

  // glibc keeps freed memory in its heap; after a crowd of connections has
  // gone (a burst of half-open ones above all) it is handed back.
  void trimLater() {
    trimTimer.expires_after(std::chrono::seconds(1));
    trimTimer.async_wait([this](error_code ec) {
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
  ServerState shared;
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
    heartbeat->async_wait([this](error_code ec) {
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
  error_code ec;
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    if (cfg.certFile.empty() || cfg.keyFile.empty()) {
      error = "TLS needs both --cert and --key";
      return false;
    }
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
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
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    if (impl->heartbeat) impl->heartbeat->cancel();
    impl->trimTimer.cancel();
    impl->ioc.stop();
  });
}

}  // namespace farlook::signal
