// farlook-signal under a slow-client attack on loopback: thousands of
// connections from distinct addresses (all of 127.0.0.0/8 is loopback) that
// trickle their request headers and reconnect whenever they are dropped,
// while a rightful user loads the page and logs in as a controller; and a
// crowd of idle registered hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/text/pin.h"
#include "signal/net/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using farlook::signal::Server;
using farlook::signal::ServerConfig;

constexpr const char* kHostID = "123456789";
constexpr const char* kPin = "424242";

sockaddr_in loopback(uint32_t hostOrder, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(port);
  return a;
}

// A blocking socket from 127.0.0.1 with a receive and send time limit.
int dial(uint16_t port, std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the text holds needle, the peer closes or the time limit hits.
bool readUntil(int fd, const std::string& needle, std::string& got) {
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string upgrade(uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

bool pageLoads(uint16_t port) {
  int fd = dial(port, 2s);
  if (fd < 0) return false;
  std::string got;
  bool ok = sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
            readUntil(fd, "</html>", got) && got.rfind("HTTP/1.1 200", 0) == 0;
  close(fd);
  return ok;
}

// A controller that logs in with the right PIN and is told it was accepted.
bool controllerLogsIn(uint16_t port) {
  int fd = dial(port, 2s);
  if (fd < 0) return false;
  std::string target = "/ws?role=controller&id=" + std::string(kHostID) + "&pin=" + farlook::hashPin(kHostID, kPin);
  std::string got;
  bool ok = sendAll(fd, upgrade(port, target)) && readUntil(fd, "\"accepted\"", got) &&
            got.rfind("HTTP/1.1 101", 0) == 0;
  close(fd);
  return ok;
}

// Slow clients from count distinct addresses, each sending a request head a
// line at a time, once a second, and coming back whenever it is dropped.
class SlowClients {
 public:
  SlowClients(uint16_t port, size_t count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  size_t open() const { return open_; }
  size_t reconnects() const { return reconnects_; }

 private:
  // 127.1.0.1 onward, never 127.0.0.1 (the rightful user's address).
  uint32_t address(size_t i) const {
    return (127u << 24) | (1u << 16) | static_cast<uint32_t>(i / 250) << 8 | (i % 250 + 1);
  }

  void connectOne(size_t i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from = loopback(address(i), 0);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to = loopback(INADDR_LOOPBACK, port_);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress
    fds_[i] = fd;
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);  // may fail until connected; the trickle follows
  }

  void run() {
    for (size_t i = 0; i < fds_.size(); ++i) connectOne(i);
    auto nextTrickle = Clock::now() + 1s;
    std::vector<pollfd> polls(fds_.size());
    char buf[4096];
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      poll(polls.data(), polls.size(), 50);
      size_t live = 0;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = recv(fds_[i], buf, sizeof buf, 0);
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            close(fds_[i]);
            connectOne(i);
            ++reconnects_;
          }
        }
        ++live;
      }
      open_ = live;
      if (Clock::now() >= nextTrickle) {
        for (int fd : fds_) send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        nextTrickle += 1s;
      }
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> reconnects_{0};
  std::thread thread_;
};

// 4,200 slow clients against the default caps (4,096 connections in all, 64
// per address): the rightful user's page loads and logins get through, each
// within its 2 s limit.
TEST(SlowClients, CannotKeepRightfulClientsOut) {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.webDir = FARLOOK_SOURCE_DIR "/web";
  Server server(cfg);
  std::string error;
  ASSERT_TRUE(server.listen(error)) << error;
  std::thread serving([&] { server.run(); });

  // The host the controllers log in to, online before the attack.
  int host = dial(server.port(), 2s);
  ASSERT_GE(host, 0);
  std::string hostGot;
  ASSERT_TRUE(sendAll(host, upgrade(server.port(), "/ws?role=host&id=" + std::string(kHostID) +
                                                       "&pin=" + farlook::hashPin(kHostID, kPin) +
                                                       "&os=linux&name=h&mode=frames")));
  ASSERT_TRUE(readUntil(host, "\r\n\r\n", hostGot));
  ASSERT_EQ(hostGot.rfind("HTTP/1.1 101", 0), 0u) << hostGot;
  // The host does not read; its socket buffers hold the announcements.

  int pages = 0, logins = 0;
  constexpr int kTries = 30;
  {
    SlowClients attack(server.port(), 4200);
    std::this_thread::sleep_for(1500ms);  // all connected, trickling
    const auto start = Clock::now();
    for (int i = 0; i < kTries; ++i) {
      pages += pageLoads(server.port());
      logins += controllerLogsIn(server.port());
    }
    const auto took = Clock::now() - start;
    std::printf("slow clients: %zu held, %zu reconnects; rightful: %d/%d page loads, %d/%d logins in %lld ms\n",
                attack.open(), attack.reconnects(), pages, kTries, logins, kTries,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_EQ(pages, kTries);
  EXPECT_EQ(logins, kTries);
  close(host);
  server.stop();
  serving.join();
}

// A blocking socket from the given loopback address (host order).
int dialFrom(uint32_t from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in me = loopback(from, 0);
  sockaddr_in to = loopback(INADDR_LOOPBACK, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A crowd of idle hosts, registered with IDs of their own, that stay
// connected (as hosts do): the rightful user's page loads and logins still
// get through, whether the crowd comes from a few addresses or from many
// networks.
TEST(IdleHostCrowd, LeavesRoomForRightfulClients) {
  struct Case {
    std::string what;
    int addresses, perAddress;
    std::function<uint32_t(int)> address;
  };
  const std::vector<Case> cases = {
      {"4 addresses, 64 hosts each", 4, 64,
       [](int a) { return (127u << 24) | (2u << 16) | static_cast<uint32_t>(a + 1); }},
      {"64 networks, 4 hosts each", 64, 4,
       [](int a) { return (127u << 24) | (3u << 16) | static_cast<uint32_t>(a) << 8 | 1u; }},
  };
  for (const Case& c : cases) {
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.webDir = FARLOOK_SOURCE_DIR "/web";
    cfg.maxConnections = 256;
    Server server(cfg);
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    std::thread serving([&] { server.run(); });

    int host = dial(server.port(), 2s);
    ASSERT_GE(host, 0);
    std::string hostGot;
    ASSERT_TRUE(sendAll(host, upgrade(server.port(), "/ws?role=host&id=" + std::string(kHostID) + "&pin=" +
                                                         farlook::hashPin(kHostID, kPin) + "&os=linux&name=h")));
    ASSERT_TRUE(readUntil(host, "\r\n\r\n", hostGot));

    std::vector<int> crowd;
    int registered = 0;
    for (int a = 0; a < c.addresses; ++a) {
      for (int i = 0; i < c.perAddress; ++i) {
        int fd = dialFrom(c.address(a), server.port());
        if (fd < 0) continue;
        std::string id = std::to_string(500000000 + a * 1000 + i);
        std::string got;
        if (sendAll(fd, upgrade(server.port(), "/ws?role=host&id=" + id + "&pin=" + farlook::hashPin(id, "1") +
                                                   "&os=linux&name=crowd")) &&
            readUntil(fd, "\r\n\r\n", got) && got.rfind("HTTP/1.1 101", 0) == 0)
          crowd.push_back(fd);
        else
          close(fd);
      }
    }
    // The crowd stays; those it was refused for are let go soon after. A
    // registered host is told nothing, a refused one why, and closed.
    std::this_thread::sleep_for(1s);
    for (int fd : crowd) {
      pollfd pf{fd, POLLIN, 0};
      registered += poll(&pf, 1, 0) == 0;
    }
    int pages = 0, logins = 0;
    constexpr int kTries = 10;
    for (int i = 0; i < kTries; ++i) {
      pages += pageLoads(server.port());
      logins += controllerLogsIn(server.port());
    }
    std::printf("%s: %d of %d hosts registered; rightful: %d/%d page loads, %d/%d logins\n", c.what.c_str(), registered,
                c.addresses * c.perAddress, pages, kTries, logins, kTries);
    EXPECT_EQ(pages, kTries) << c.what;
    EXPECT_EQ(logins, kTries) << c.what;
    EXPECT_LT(registered, 256) << c.what;
    for (int fd : crowd) close(fd);
    close(host);
    server.stop();
    serving.join();
  }
}

}  // namespace
