// The hub with recording peers: one log line per connection event, and no
// PIN hash in any of them; the records a controller is told; the lock-outs
// against a guesser who logs in to a host of their own between guesses; the
// controllers-per-host cap with sessions relayed from other nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/text/pin.h"
#include "signal/hub/hub.h"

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

// The store may hand a message over twice (a node retrying, a replay): the
// receiving hub acts on each message id once, in either direction.
TEST_F(HubCap, MailHandedOverTwiceActsOnce) {
  auto host = std::make_shared<RecordingPeer>();
  ASSERT_NE(hub->open(host, query("host", "111111111", "999999"), "198.51.100.7", now).id, 0u);
  hub->relayed(R"({"k":"join","sid":"s1","id":"111111111","from":"n2","mid":"n2:1"})");
  ASSERT_EQ(host->sent.size(), 1u);
  const std::string typed = R"({"type":"input","sessionId":"s1","event":{"kind":"text","text":"typed once"}})";
  boost::json::object m{{"k", "toHost"}, {"sid", "s1"},   {"id", "111111111"},
                        {"from", "n2"},  {"mid", "n2:2"}, {"msg", typed}};
  std::string text = boost::json::serialize(m);
  hub->relayed(text);
  hub->relayed(text);
  ASSERT_EQ(host->sent.size(), 2u);
  EXPECT_EQ(host->sent[1], typed);
  // Another id is another message, though its text is the same.
  m["mid"] = "n2:3";
  hub->relayed(boost::json::serialize(m));
  EXPECT_EQ(host->sent.size(), 3u);
}

// A hub whose paced checks run on a test clock.
class HubPace : public ::testing::Test {
 protected:
  HubPace() {
    hub.setLogger([](std::string_view) {});
    hub.setScheduler([this](Clock::duration after, std::function<void(Clock::time_point)> job) {
      jobs.push_back({now + after, order++, std::move(job)});
    });
  }
  struct Job {
    Clock::time_point due;
    int order;
    std::function<void(Clock::time_point)> run;
  };
  // Runs every job due up to now + d, each at its own time.
  void advance(Clock::duration d) {
    const auto end = now + d;
    for (;;) {
      auto next = std::min_element(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        return std::tie(a.due, a.order) < std::tie(b.due, b.order);
      });
      if (next == jobs.end() || next->due > end) break;
      Job job = std::move(*next);
      jobs.erase(next);
      now = std::max(now, job.due);
      job.run(now);
    }
    now = end;
  }
  struct Try {
    std::shared_ptr<RecordingPeer> peer;
    uint64_t id;
  };
  Try attempt(const std::string& role, const std::string& id, const std::string& pin, const std::string& from) {
    auto peer = std::make_shared<RecordingPeer>();
    uint64_t conn = hub.open(peer, "role=" + role + "&id=" + id + "&pin=" + farlook::hashPin(id, pin), from, now).id;
    return {peer, conn};
  }
  static bool accepted(const RecordingPeer& p) {
    return !p.sent.empty() && p.sent[0].rfind(R"({"type":"accepted")", 0) == 0;
  }
  Hub hub;
  Clock::time_point now{};
  std::vector<Job> jobs;
  int order = 0;
};

// 3,000 addresses guess one ID, each again every second for a minute; the
// rightful user, at a fresh address or after one typo, still gets in.
TEST_F(HubPace, AGuessingCrowdIsSlowedPerIDAndOneTypoLocksNobodyOut) {
  using farlook::signal::closecode::lockedOut;
  using farlook::signal::closecode::wrongPin;
  ASSERT_NE(attempt("host", "111111111", "999999", "198.51.100.7").id, 0u);
  auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  int checked = 0;
  std::vector<std::optional<Try>> waiting(3000);  // per address: its guess that waits for its turn
  for (int second = 0; second < 60; ++second) {
    for (int a = 0; a < 3000; ++a) {
      if (waiting[a] && waiting[a]->peer->code == 0) continue;  // one guess at a time
      waiting[a] = attempt("controller", "111111111", std::to_string(100000 + (second * 3000 + a) % 899999),
                           address(a));
      checked += waiting[a]->peer->code == wrongPin;
    }
    for (auto& w : waiting) {
      if (w && w->peer->code == 0) continue;
      w.reset();
    }
    advance(std::chrono::seconds(1));
    for (auto& w : waiting)
      if (w && w->peer->code != 0) checked += w->peer->code == wrongPin, w.reset();
  }
  // Today's lock-out held each address after its one guess: 3,000 checks in
  // the first second. Paced, the ID is checked about once a second.
  std::printf("3,000 guessing addresses: %d checked guesses in a minute\n", checked);
  EXPECT_LE(checked, 75);
  EXPECT_GE(checked, 55);

  struct Case {
    std::string what, from;
    bool typoFirst;
  };
  for (const Case& c : {Case{"a fresh address", "203.0.113.5", false}, Case{"after one typo", "203.0.113.6", true}}) {
    if (c.typoFirst) {
      Try typo = attempt("controller", "111111111", "999998", c.from);
      for (int i = 0; i < 30 && typo.peer->code == 0; ++i) advance(std::chrono::seconds(1));
      EXPECT_EQ(typo.peer->code, wrongPin) << c.what;
    }
    // The crowd keeps guessing meanwhile; the user keeps trying as the page
    // does, after the time it is told.
    bool in = false;
    Clock::duration took{};
    for (int round = 0; round < 20 && !in; ++round) {
      Try right = attempt("controller", "111111111", "999999", c.from);
      for (int a = 0; a < 20; ++a) attempt("controller", "111111111", "123123", address(a));
      for (int i = 0; i < 15 && right.peer->code == 0 && !accepted(*right.peer); ++i) {
        advance(std::chrono::seconds(1));
        took += std::chrono::seconds(1);
      }
      in = accepted(*right.peer);
      if (!in) {
        ASSERT_EQ(right.peer->code, lockedOut) << c.what;
        ASSERT_NE(right.peer->sent[0].find("retryAfter"), std::string::npos);
        EXPECT_EQ(right.peer->sent[0].find(R"("retryAfter":3600)"), std::string::npos) << c.what;
        advance(std::chrono::seconds(2));
        took += std::chrono::seconds(2);
      }
    }
    std::printf("the rightful user, %s: in after %lld s\n", c.what.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
    EXPECT_TRUE(in) << c.what;
    EXPECT_LE(took, std::chrono::seconds(60)) << c.what;
  }
}

// Idle hosts from one address or one network cannot fill the server, and
// all hosts together leave the reserve free; a host that reconnects keeps
// its place.
TEST(HubHostCaps, PerAddressPerNetworkAndInAll) {
  farlook::signal::HubLimits limits;
  limits.hostsPerClient = 4;
  limits.hostsPerNetwork = 10;
  limits.maxHosts = 25;
  struct Case {
    std::string what;
    std::function<std::string(int)> address;
    int tries, admitted;
  };
  const std::vector<Case> cases = {
      {"one IPv4 address", [](int) { return std::string("192.0.2.1"); }, 20, 4},
      {"one IPv4 /24", [](int i) { return "192.0.2." + std::to_string(i + 1); }, 20, 10},
      {"one IPv6 /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 20, 4},
      {"one IPv6 /48 in /64s", [](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::1"; }, 20, 10},
      {"many networks", [](int i) { return "10." + std::to_string(i) + ".0.1"; }, 60, 25},
  };
  for (const Case& c : cases) {
    Hub hub(limits);
    hub.setLogger([](std::string_view) {});
    int admitted = 0;
    uint64_t first = 0;
    for (int i = 0; i < c.tries; ++i) {
      auto peer = std::make_shared<RecordingPeer>();
      std::string id = std::to_string(100000000 + i);
      auto opened = hub.open(peer, "role=host&id=" + id + "&pin=" + farlook::hashPin(id, "1"), c.address(i), {});
      if (opened.id) ++admitted;
      if (!first) first = opened.id;
      if (!opened.id) {
        EXPECT_EQ(peer->reason, "too many hosts") << c.what;
      }
    }
    EXPECT_EQ(admitted, c.admitted) << c.what;
    // The first host reconnects from its address while it is full: it
    // replaces its own connection.
    auto again = std::make_shared<RecordingPeer>();
    EXPECT_NE(hub.open(again, "role=host&id=100000000&pin=" + farlook::hashPin("100000000", "1"), c.address(0), {}).id,
              0u)
        << c.what;
    EXPECT_EQ(hub.hostCount(), static_cast<std::size_t>(c.admitted)) << c.what;
    // A host that goes frees its place.
    hub.closed(first);
    auto later = std::make_shared<RecordingPeer>();
    EXPECT_EQ(hub.open(later, "role=host&id=999999999&pin=" + farlook::hashPin("999999999", "1"), c.address(1), {}).id,
              0u)
        << c.what << ": the place passed to the replacing connection";
  }
}

}  // namespace
