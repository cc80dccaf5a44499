// The signaling server's pure pieces: the failed-attempt limiter with its
// growing lock-out, client address keys, ID normalisation, the command line.
#include <gtest/gtest.h>

#include "signal/hub/attempts.h"
#include "signal/app/cli.h"
#include "signal/hub/hub.h"

namespace {

using namespace std::chrono_literals;
using farlook::signal::AttemptLimiter;
using farlook::signal::AttemptPolicy;
using farlook::signal::Clock;

TEST(AttemptLimiter, TwentyWrongPinsInARowLockForAGrowingTime) {
  AttemptLimiter lim;  // the server's defaults
  Clock::time_point t{};
  std::vector<Clock::duration> locks;
  for (int i = 0; i < 20; ++i) {
    // Each attempt waits out the lock-out before it, as a patient guesser would.
    t += lim.lockedFor("123456789", t);
    ASSERT_EQ(lim.lockedFor("123456789", t), Clock::duration::zero());
    locks.push_back(lim.fail("123456789", t));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(locks[i], Clock::duration::zero()) << i;
  EXPECT_EQ(locks[5], 2s);
  EXPECT_EQ(locks[6], 4s);
  EXPECT_EQ(locks[7], 8s);
  for (int i = 6; i < 20; ++i) EXPECT_GE(locks[i], locks[i - 1]) << i;
  EXPECT_EQ(locks[16], 1h);  // 2 s doubled eleven times passes the cap
  EXPECT_EQ(locks[19], 1h);
  // Twenty attempts take hours; past them every guess costs an hour.
  EXPECT_GT(t - Clock::time_point{}, 3h);
}

TEST(AttemptLimiter, LockOutCountsDownAndKeysAreSeparate) {
  AttemptPolicy p;
  p.freeFailures = 1;
  p.firstLockout = 10s;
  AttemptLimiter lim(p);
  Clock::time_point t{};
  EXPECT_EQ(lim.fail("a", t), Clock::duration::zero());
  EXPECT_EQ(lim.fail("a", t), 10s);
  EXPECT_EQ(lim.lockedFor("a", t + 4s), 6s);
  EXPECT_EQ(lim.lockedFor("a", t + 10s), Clock::duration::zero());
  EXPECT_EQ(lim.lockedFor("b", t), Clock::duration::zero());
  EXPECT_EQ(lim.fail("a", t + 10s), 20s);
  lim.succeed("a");
  EXPECT_EQ(lim.failures("a"), 0);
  EXPECT_EQ(lim.lockedFor("a", t + 11s), Clock::duration::zero());
}

TEST(AttemptLimiter, ForgivenFailuresAreTakenBackAndALockOutInForceStays) {
  AttemptPolicy p;
  p.freeFailures = 2;
  p.firstLockout = 10s;
  AttemptLimiter lim(p);
  Clock::time_point t{};
  for (int i = 0; i < 2; ++i) lim.fail("a", t);
  lim.forgive("a", 1);
  EXPECT_EQ(lim.failures("a"), 1);
  EXPECT_EQ(lim.fail("a", t), Clock::duration::zero());  // the second again, still free
  lim.forgive("a", 5);                                   // more than there are
  EXPECT_EQ(lim.failures("a"), 0);
  lim.forgive("unknown", 1);
  EXPECT_EQ(lim.failures("unknown"), 0);

  for (int i = 0; i < 3; ++i) lim.fail("b", t);
  ASSERT_EQ(lim.lockedFor("b", t), 10s);
  lim.forgive("b", 3);
  EXPECT_EQ(lim.failures("b"), 0);
  EXPECT_EQ(lim.lockedFor("b", t + 4s), 6s);
  EXPECT_EQ(lim.fail("b", t + 10s), Clock::duration::zero());
}

TEST(AttemptLimiter, QuietKeysAreForgottenAndAFullTableFailsClosed) {
  AttemptPolicy p;
  p.freeFailures = 1;
  p.firstLockout = 1s;
  p.forgetAfter = 1h;
  p.maxKeys = 2;
  AttemptLimiter lim(p);
  Clock::time_point t{};
  lim.fail("a", t);
  lim.fail("a", t);
  EXPECT_EQ(lim.failures("a"), 2);
  // After a quiet hour the failures are gone and the next one is free again.
  EXPECT_EQ(lim.fail("a", t + 2h), Clock::duration::zero());
  EXPECT_EQ(lim.failures("a"), 1);

  // Two keys locked fill the table: a third key is refused, not forgotten.
  p.firstLockout = 1h;
  AttemptLimiter full(p);
  for (const char* k : {"x", "y"}) {
    full.fail(k, t);
    full.fail(k, t);
  }
  EXPECT_EQ(full.lockedFor("z", t), p.maxLockout);
  // Once the lock-outs are over, the sweep makes room.
  EXPECT_EQ(full.lockedFor("z", t + 2h), Clock::duration::zero());
  EXPECT_EQ(full.fail("z", t + 2h), Clock::duration::zero());
}

TEST(ClientKey, IPv6CountsPerSlash64AndIPv4PerAddress) {
  using farlook::signal::clientKey;
  EXPECT_EQ(clientKey("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(clientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(clientKey("2001:db8:1:2:ffff:1:2:3"), clientKey("2001:db8:1:2::9"));
  EXPECT_NE(clientKey("2001:db8:1:3::1"), clientKey("2001:db8:1:2::1"));
  EXPECT_EQ(clientKey("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(clientKey("::1"), "::/64");
}

TEST(NormalizeID, DashesAndBlanksGoLettersGoUp) {
  using farlook::signal::normalizeID;
  EXPECT_EQ(normalizeID("123-456-789"), "123456789");
  EXPECT_EQ(normalizeID(" 123 456\t789 "), "123456789");
  EXPECT_EQ(normalizeID("ab-c"), "ABC");
  EXPECT_EQ(normalizeID("---"), "");
}

TEST(CommandLine, OptionsAndErrors) {
  using farlook::signal::parseCommandLine;
  auto r = parseCommandLine({});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->host, "127.0.0.1");
  EXPECT_EQ(r.config->port, 8080);
  EXPECT_EQ(r.config->maxConnections, 4096u);

  r = parseCommandLine({"--listen", "0.0.0.0:0", "--web=/srv/web", "--cert", "c.pem", "--key", "k.pem"});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->host, "0.0.0.0");
  EXPECT_EQ(r.config->port, 0);
  EXPECT_EQ(r.config->webDir, "/srv/web");
  EXPECT_EQ(r.config->certFile, "c.pem");
  EXPECT_EQ(r.config->keyFile, "k.pem");

  r = parseCommandLine({"--listen", "[::1]:9000"});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->host, "::1");
  EXPECT_EQ(r.config->port, 9000);

  r = parseCommandLine({"--max-connections=12000"});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->maxConnections, 12000u);

  for (std::vector<std::string> bad : {std::vector<std::string>{"--listen", "8080"},
                                       {"--listen", "h:70000"},
                                       {"--listen", "h:"},
                                       {"--listen", "[::1]9000"},
                                       {"--listen"},
                                       {"--bogus"},
                                       {"-listen", "h:1"},
                                       {"--max-connections", "0"},
                                       {"--max-connections", "12k"},
                                       {"--max-connections"}}) {
    auto b = parseCommandLine(bad);
    EXPECT_FALSE(b.config) << bad[0];
    EXPECT_EQ(b.status, 2) << bad[0];
    EXPECT_FALSE(b.message.empty());
  }
  auto help = parseCommandLine({"--help"});
  EXPECT_FALSE(help.config);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.message.find("--listen"), std::string::npos);
}

}  // namespace
