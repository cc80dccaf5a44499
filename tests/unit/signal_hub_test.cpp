// The hub with recording peers: one log line per connection event, and no
// PIN hash in any of them; the records a controller is told; the lock-outs
// against a guesser who logs in to a host of their own between guesses; the
// controllers-per-host cap with sessions relayed from other nodes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pin.h"
#include "signal/hub.h"

namespace {

using farlook::signal::Clock;
using farlook::signal::Hub;

struct RecordingPeer : farlook::signal::Peer {
  bool send(std::string text) override {
    sent.push_back(std::move(text));
    return true;
  }
  void close(uint16_t c, std::string r) override {
    code = c;
    reason = std::move(r);
  }
  std::vector<std::string> sent;
  uint16_t code = 0;
  std::string reason;
};

class HubLog : public ::testing::Test {
 protected:
  HubLog() {
    hub.setLogger([this](std::string_view line) { lines.emplace_back(line); });
  }
  uint64_t open(const std::shared_ptr<RecordingPeer>& peer, const std::string& role, const std::string& pin) {
    return hub
        .open(peer, "role=" + role + "&id=123456789&pin=" + farlook::hashPin("123456789", pin) + "&os=linux&name=box",
              "192.0.2.1", now)
        .id;
  }
  Hub hub;
  Clock::time_point now{};
  std::vector<std::string> lines;
};

TEST_F(HubLog, EachConnectionEventIsOneLineWithoutTheHash) {
  struct Step {
    std::string what, mustContain;
    std::function<void()> run;
  };
  auto host = std::make_shared<RecordingPeer>();
  auto ctl = std::make_shared<RecordingPeer>();
  auto bad = std::make_shared<RecordingPeer>();
  uint64_t hostID = 0, ctlID = 0;
  const std::vector<Step> steps = {
      {"host online", "host 123456789 from 192.0.2.1 online", [&] { hostID = open(host, "host", "1111"); }},
      {"wrong PIN", "refused controller 123456789 from 192.0.2.1: wrong PIN", [&] { open(bad, "controller", "2222"); }},
      {"joined", "controller joined 123456789 session", [&] { ctlID = open(ctl, "controller", "1111"); }},
      {"left", "controller left 123456789 session", [&] { hub.closed(ctlID); }},
      {"host offline", "host 123456789 offline", [&] { hub.closed(hostID); }},
  };
  for (const auto& s : steps) {
    size_t before = lines.size();
    s.run();
    ASSERT_EQ(lines.size(), before + 1) << s.what;
    EXPECT_NE(lines.back().find(s.mustContain), std::string::npos) << lines.back();
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(farlook::hashPin("123456789", "1111")), std::string::npos) << l;
    EXPECT_EQ(l.find(farlook::hashPin("123456789", "2222")), std::string::npos) << l;
  }
}

TEST_F(HubLog, TheControllerIsToldWhoItReachedOrWhyNot) {
  auto host = std::make_shared<RecordingPeer>();
  open(host, "host", "1111");
  auto ctl = std::make_shared<RecordingPeer>();
  ASSERT_NE(open(ctl, "controller", "1111"), 0u);
  ASSERT_EQ(ctl->sent.size(), 1u);
  EXPECT_EQ(ctl->sent[0].rfind(R"({"type":"accepted","sessionId":")", 0), 0u) << ctl->sent[0];
  EXPECT_NE(ctl->sent[0].find(R"("id":"123456789","os":"linux","name":"box"})"), std::string::npos) << ctl->sent[0];
  EXPECT_EQ(ctl->code, 0);

  auto bad = std::make_shared<RecordingPeer>();
  EXPECT_EQ(open(bad, "controller", "2222"), 0u);
  ASSERT_EQ(bad->sent.size(), 1u);
  EXPECT_EQ(bad->sent[0], "{\"type\":\"error\",\"reason\":\"wrong PIN\"}\n");
  EXPECT_EQ(bad->code, farlook::signal::closecode::wrongPin);
  EXPECT_EQ(bad->reason, "wrong PIN");
}

// Many attempts at one instant, so no lock-out runs out between them.
class HubGuard : public ::testing::Test {
 protected:
  explicit HubGuard(farlook::signal::HubLimits limits = {}) : limits_(limits) { reset(); }
  void reset() {
    hub = std::make_unique<Hub>(limits_);
    hub->setLogger([](std::string_view) {});
  }
  static std::string query(const std::string& role, const std::string& id, const std::string& pin) {
    return "role=" + role + "&id=" + id + "&pin=" + farlook::hashPin(id, pin);
  }
  // The close code the attempt got (0: it was let in; a controller leaves at once).
  uint16_t attempt(const std::string& role, const std::string& id, const std::string& pin, const std::string& from) {
    auto peer = std::make_shared<RecordingPeer>();
    auto opened = hub->open(peer, query(role, id, pin), from, now);
    if (opened.id != 0 && role == "controller") hub->closed(opened.id);
    return peer->code;
  }
  farlook::signal::HubLimits limits_;
  std::unique_ptr<Hub> hub;
  Clock::time_point now{};
};

TEST_F(HubGuard, LoggingInToOnesOwnHostBetweenGuessesBuysNoGuesses) {
  using farlook::signal::closecode::lockedOut;
  using farlook::signal::closecode::wrongPin;
  const std::string guesser = "192.0.2.1";
  struct Case {
    std::string what;
    bool ownLoginBetween;
  };
  for (const Case& c : {Case{"guesses alone", false}, Case{"each guess followed by an own login", true}}) {
    reset();
    ASSERT_EQ(attempt("host", "111111111", "999999", "198.51.100.7"), 0);  // the victim
    ASSERT_EQ(attempt("host", "222222222", "000000", guesser), 0);         // the guesser's own
    int checked = 0, locked = 0, ownLogins = 0;
    for (int g = 0; g < 1000; ++g) {
      uint16_t code = attempt("controller", "111111111", std::to_string(100000 + g), guesser);
      checked += code == wrongPin;
      locked += code == lockedOut;
      if (c.ownLoginBetween) ownLogins += attempt("controller", "222222222", "000000", guesser) == 0;
    }
    // The free failures and the one that starts the lock-out are checked; the
    // rest wait, and so does the address's own login once it is locked.
    EXPECT_EQ(checked, 6) << c.what;
    EXPECT_EQ(locked, 994) << c.what;
    EXPECT_EQ(ownLogins, c.ownLoginBetween ? 5 : 0) << c.what;

    // A rightful user at an address that has failed only on another ID still
    // gets a check on the locked ID.
    const std::string user = "203.0.113.5";
    EXPECT_EQ(attempt("controller", "222222222", "123123", user), wrongPin) << c.what;
    EXPECT_EQ(attempt("controller", "111111111", "999999", user), 0) << c.what;
    // An address that has not failed at all gets one too.
    EXPECT_EQ(attempt("controller", "111111111", "999999", "203.0.113.6"), 0) << c.what;
  }
}

TEST_F(HubGuard, LoggingInToOnesOwnHostBetweenLookupsBuysNoLookups) {
  using farlook::signal::closecode::hostOffline;
  using farlook::signal::closecode::lockedOut;
  ASSERT_EQ(attempt("host", "222222222", "000000", "192.0.2.1"), 0);
  int offline = 0, locked = 0;
  for (int g = 0; g < 200; ++g) {
    uint16_t code = attempt("controller", std::to_string(300000000 + g), "000000", "192.0.2.1");
    offline += code == hostOffline;
    locked += code == lockedOut;
    // The own login works until the lookups lock the address.
    if (code == hostOffline && offline <= 20) {
      EXPECT_EQ(attempt("controller", "222222222", "000000", "192.0.2.1"), 0) << g;
    }
  }
  EXPECT_EQ(offline, 21);  // the free lookups and the one that starts the lock-out
  EXPECT_EQ(locked, 200 - 21);
  // Another address is not held by it.
  EXPECT_EQ(attempt("controller", "222222222", "000000", "192.0.2.9"), 0);
}

TEST_F(HubGuard, AUsersOwnTyposAreTakenBackByTheRightPin) {
  using farlook::signal::closecode::wrongPin;
  ASSERT_EQ(attempt("host", "111111111", "999999", "198.51.100.7"), 0);
  // Three typos and then the right PIN, again and again from one address: the
  // address and the pair never pile up to a lock-out.
  for (int round = 0; round < 10; ++round) {
    for (int t = 0; t < 3; ++t) EXPECT_EQ(attempt("controller", "111111111", "999998", "203.0.113.5"), wrongPin);
    EXPECT_EQ(attempt("controller", "111111111", "999999", "203.0.113.5"), 0) << round;
  }
}

class HubCap : public HubGuard {
 protected:
  HubCap() : HubGuard(limits()) {}
  static farlook::signal::HubLimits limits() {
    farlook::signal::HubLimits l;
    l.controllersPerHost = 2;
    return l;
  }
};

TEST_F(HubCap, SessionsRelayedFromOtherNodesCountTowardsTheCap) {
  using farlook::signal::closecode::hostBusy;
  ASSERT_EQ(attempt("host", "111111111", "999999", "198.51.100.7"), 0);
  struct Case {
    int remote;
    uint16_t secondLocal;
  };
  auto peer = [] { return std::make_shared<RecordingPeer>(); };
  std::vector<uint64_t> local;
  for (const Case& c : {Case{0, 0}, Case{1, hostBusy}}) {
    for (uint64_t id : local) hub->closed(id);
    local.clear();
    for (int r = 0; r < c.remote; ++r)
      hub->relayed(R"({"k":"join","sid":"remote)" + std::to_string(r) + R"(","id":"111111111","from":"n2"})");
    auto first = peer(), second = peer();
    local.push_back(hub->open(first, query("controller", "111111111", "999999"), "203.0.113.5", now).id);
    ASSERT_NE(local.back(), 0u) << c.remote;
    local.push_back(hub->open(second, query("controller", "111111111", "999999"), "203.0.113.5", now).id);
    EXPECT_EQ(second->code, c.secondLocal) << c.remote << " remote";
  }
}

}  // namespace
