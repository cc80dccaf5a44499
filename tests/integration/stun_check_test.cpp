// The host's own check of its STUN servers, against two STUN responders of
// this test on loopback: one answers binding requests, one stays silent. The
// sessions are real: the session handlers and the WebRTC stack, whose local
// candidates must include a server-reflexive one for every session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/sessions/registry.h"
#include "host/controllers/sessions.h"
#include "host/signaling/stun_check.h"
#include "platform/desktop.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address every answer reports: the documentation range, so that a
// server-reflexive candidate is never mistaken for a host one.
constexpr char kMappedAddress[] = "203.0.113.9";
constexpr uint16_t kMappedPort = 4242;

// A STUN server on a loopback UDP port that answers binding requests with an
// XOR-MAPPED-ADDRESS while it is told to, and counts what it is asked.
class StunResponder {
 public:
  explicit StunResponder(bool answering) : answering_(answering) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  void answer(bool on) { answering_ = on; }
  int requests() const { return requests_; }

 private:
  void run() {
    unsigned char b[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || b[0] != 0x00 || b[1] != 0x01) continue;
      ++requests_;
      if (!answering_) continue;
      unsigned char r[32];
      r[0] = 0x01;
      r[1] = 0x01;  // binding success
      r[2] = 0;
      r[3] = 12;
      std::memcpy(r + 4, b + 4, 16);  // cookie and transaction id
      r[20] = 0x00;
      r[21] = 0x20;  // XOR-MAPPED-ADDRESS
      r[22] = 0;
      r[23] = 8;
      r[24] = 0;
      r[25] = 0x01;  // IPv4
      const uint16_t xport = kMappedPort ^ 0x2112;
      r[26] = static_cast<unsigned char>(xport >> 8);
      r[27] = static_cast<unsigned char>(xport);
      in_addr addr{};
      inet_pton(AF_INET, kMappedAddress, &addr);
      const uint32_t xaddr = ntohl(addr.s_addr) ^ 0x2112A442u;
      for (int i = 0; i < 4; ++i) r[28 + i] = static_cast<unsigned char>(xaddr >> (24 - 8 * i));
      sendto(fd_, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> answering_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

using Servers = std::vector<std::string>;

// Each round, as the servers answer: the first that answered is given, and
// both while neither does; a server that nothing listens on counts as silent.
TEST(StunCheck, GivesTheFirstServerThatAnsweredAndBothWhileNoneDoes) {
  StunResponder a(false), b(true);
  StunCheck check({a.url(), b.url()}, {200ms, 200ms, 300ms});
  ASSERT_TRUE(eventually([&] { return check.checks() >= 1; }));
  EXPECT_EQ(check.choice(), Servers{b.url()});

  a.answer(true);
  b.answer(false);
  const uint64_t now = check.checks();
  ASSERT_TRUE(eventually([&] { return check.checks() >= now + 2; }));
  EXPECT_EQ(check.choice(), Servers{a.url()});

  a.answer(false);
  const uint64_t later = check.checks();
  ASSERT_TRUE(eventually([&] { return check.checks() >= later + 2; }));
  EXPECT_EQ(check.choice(), (Servers{a.url(), b.url()}));

  // Every round asked both.
  EXPECT_GE(a.requests(), static_cast<int>(later + 2));
  EXPECT_GE(b.requests(), static_cast<int>(later + 2));
}

TEST(StunCheck, OneRoundTellsWhichServersAnswered) {
  StunResponder silent(false), answering(true);
  int closedPort = 0;
  {
    StunResponder gone(false);
    closedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  const Servers servers{silent.url(), answering.url(),       "stun:127.0.0.1:" + std::to_string(closedPort),
                        "stun:",      "turn:127.0.0.1:3478", "stun:nohost.invalid:3478"};
  EXPECT_EQ(checkStunServers(servers, 400ms), (std::vector<bool>{false, true, false, false, false, false}));
  EXPECT_EQ(silent.requests(), 2);  // the request, and again halfway
  EXPECT_EQ(answering.requests(), 1);
}

// A session never waits for a check: while the first round is still waiting
// on the silent server, the choice is made at once, with both servers.
TEST(StunCheck, AChoiceNeverWaitsForTheCheckUnderWay) {
  StunResponder silent(false), answering(true);
  StunCheck check({silent.url(), answering.url()}, {10s, 10s, 3s});
  ASSERT_TRUE(eventually([&] { return silent.requests() >= 1; }));
  const Servers during = check.choice();
  EXPECT_EQ(check.checks(), 0u);  // the round was still under way when the choice returned
  EXPECT_EQ(during, (Servers{silent.url(), answering.url()}));
  ASSERT_TRUE(eventually([&] { return check.checks() >= 1; }));
  EXPECT_EQ(check.choice(), Servers{answering.url()});
}

// ---------------------------------------------------------------------------
// Real sessions: their candidates reach the controller through sendSignal.

class NullDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {640, 480}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}
};

// Joins `sessions` controllers with the STUN servers given, and counts those
// whose candidates, within the time the stack takes to ask, include a
// server-reflexive one with the responder's address.
int sessionsWithReflexiveCandidates(int sessions, const std::function<Servers()>& servers) {
  Registry registry;
  NullDesktop desktop;
  Sessions handlers(registry, desktop);
  std::mutex mu;
  std::vector<bool> found(static_cast<size_t>(sessions), false);
  for (int i = 0; i < sessions; ++i) {
    SignalMsg joined;
    joined.Type = "controller_joined";
    joined.SessionID = "s" + std::to_string(i);
    handlers.controllerJoined(joined, servers(), [&, i](const SignalMsg& m) {
      if (m.Type != "ice" || !m.Candidate) return;
      const std::string& c = m.Candidate->Candidate;
      if (c.find(" typ srflx") != std::string::npos && c.find(kMappedAddress) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu);
        found[static_cast<size_t>(i)] = true;
      }
    });
  }
  eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return std::count(found.begin(), found.end(), true) == sessions;
      },
      4s);
  handlers.endAll();
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(std::count(found.begin(), found.end(), true));
}

TEST(StunCheck, EverySessionGetsAServerReflexiveCandidateWhileOneServerAnswers) {
  webrtc::initialize();
  StunResponder silent(false), answering(true);
  const Servers configured{silent.url(), answering.url()};
  constexpr int kSessions = 8;

  // Both servers handed to the stack as they are: it asks one of them.
  const int unchecked = sessionsWithReflexiveCandidates(kSessions, [&] { return configured; });

  // Through the program's checker: once it has checked, a server that
  // answered; sessions joined before that still get both.
  StunCheck check(configured);
  ASSERT_TRUE(eventually([&] { return check.choice() != configured; }, 10s));
  EXPECT_EQ(check.choice(), Servers{answering.url()});
  const int checked = sessionsWithReflexiveCandidates(kSessions, [&] { return check.choice(); });
  std::printf(
      "sessions with a server-reflexive candidate: %d of %d with both servers given, %d of %d "
      "with the checked one\n",
      unchecked, kSessions, checked, kSessions);
  EXPECT_EQ(checked, kSessions);
}

}  // namespace
}  // namespace farlook::host
