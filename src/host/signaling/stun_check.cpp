#include "host/signaling/stun_check.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "common/base/log.h"
#include "common/base/thread_name.h"

namespace farlook::host {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderBytes = 20;

struct HostPort {
  std::string Host;
  std::string Port;
};

// "stun:host:port", "stun:[v6]:port", or either without a port.
std::optional<HostPort> parseStunURL(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  HostPort hp{std::string(), "3478"};
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.Host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      hp.Port = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(':') == colon) {
      hp.Host = std::string(rest.substr(0, colon));
      hp.Port = std::string(rest.substr(colon + 1));
    } else {
      hp.Host = std::string(rest);
    }
  }
  if (hp.Host.empty() || hp.Port.empty()) return std::nullopt;
  return hp;
}

struct Probe {
  explicit Probe(asio::io_context& ioc) : Socket(ioc) {}
  udp::socket Socket;
  std::array<unsigned char, kHeaderBytes> Request{};
  std::array<unsigned char, 1500> Buffer{};
  bool Live = false;  // the request could be sent
  bool Answered = false;
};

uint32_t read32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A binding success answer to this very request: its type, cookie,
// transaction id and a length that matches what came.
bool answers(const Probe& probe, size_t n) {
  const unsigned char* b = probe.Buffer.data();
  if (n < kHeaderBytes) return false;
  const unsigned type = (unsigned(b[0]) << 8) | b[1];
  const size_t length = (size_t(b[2]) << 8) | b[3];
  if (type != 0x0101 || length != n - kHeaderBytes || length % 4 != 0) return false;
  if (read32(b + 4) != kMagicCookie) return false;
  return std::equal(b + 8, b + kHeaderBytes, probe.Request.begin() + 8);
}

void receive(Probe& probe, size_t& open, asio::io_context& ioc) {
  probe.Socket.async_receive(asio::buffer(probe.Buffer),
                             [&probe, &open, &ioc](const boost::system::error_code& ec, size_t n) {
                               if (ec) return;  // refused (nothing listens there) or the round is over
                               if (!answers(probe, n)) {
                                 receive(probe, open, ioc);
                                 return;
                               }
                               probe.Answered = true;
                               if (--open == 0) ioc.stop();  // every server that could be asked has answered
                             });
}

void send(Probe& probe) {
  boost::system::error_code ec;
  probe.Socket.send(asio::buffer(probe.Request), 0, ec);
  if (!ec) probe.Live = true;
}

}  // namespace

std::vector<bool> checkStunServers(const std::vector<std::string>& servers, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  std::random_device random;
  std::vector<std::unique_ptr<Probe>> probes;
  size_t open = 0;
  for (const std::string& url : servers) {
    auto& probe = *probes.emplace_back(std::make_unique<Probe>(ioc));
    const std::optional<HostPort> hp = parseStunURL(url);
    if (!hp) continue;
    boost::system::error_code ec;
    udp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(hp->Host, hp->Port, ec);
    if (ec || endpoints.empty()) continue;
    // IPv4 first where a name has both, as the stack prefers it too.
    udp::endpoint to = endpoints.begin()->endpoint();
    for (const auto& e : endpoints)
      if (e.endpoint().address().is_v4()) {
        to = e.endpoint();
        break;
      }
    probe.Socket.open(to.protocol(), ec);
    if (!ec) probe.Socket.connect(to, ec);
    if (ec) continue;
    unsigned char* r = probe.Request.data();
    r[0] = 0x00;
    r[1] = 0x01;  // binding request, no attributes
    r[2] = r[3] = 0;
    r[4] = 0x21;
    r[5] = 0x12;
    r[6] = 0xA4;
    r[7] = 0x42;
    for (size_t i = 8; i < kHeaderBytes; ++i) r[i] = static_cast<unsigned char>(random());
    send(probe);
    if (!probe.Live) continue;
    ++open;
    receive(probe, open, ioc);
  }
  if (open > 0) {
    // A lost datagram is sent again halfway through.
    asio::steady_timer again(ioc, timeout / 2);
    again.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      for (auto& p : probes)
        if (p->Live && !p->Answered) send(*p);
    });
    ioc.run_for(timeout);
  }
  std::vector<bool> out;
  for (const auto& p : probes) out.push_back(p->Answered);
  return out;
}

StunCheck::StunCheck(std::vector<std::string> servers, Periods periods)
    : servers_(std::move(servers)), periods_(periods) {
  std::lock_guard<std::mutex> lock(mu_);
  startThread();
}

StunCheck::~StunCheck() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StunCheck::startThread() {
  if (running_ || stop_) return;
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error& e) {
    // At the thread limit: sessions get every server meanwhile, and the
    // next session's choice tries again.
    if (!threadFaultLogged_) log::line(std::string("stun: no thread for the server check: ") + e.what());
    threadFaultLogged_ = true;
  }
}

std::vector<std::string> StunCheck::choice() {
  std::lock_guard<std::mutex> lock(mu_);
  startThread();
  for (size_t i = 0; i < answered_.size() && i < servers_.size(); ++i)
    if (answered_[i]) return {servers_[i]};
  return servers_;
}

uint64_t StunCheck::checks() {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

void StunCheck::run() {
  nameThisThread("stun");
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    std::vector<bool> answered = checkStunServers(servers_, periods_.Timeout);
    lock.lock();
    answered_ = std::move(answered);
    ++checks_;
    bool any = false;
    for (bool a : answered_) any = any || a;
    cv_.wait_for(lock, any ? periods_.WhileAnswered : periods_.WhileSilent, [this] { return stop_; });
  }
}

}  // namespace farlook::host
