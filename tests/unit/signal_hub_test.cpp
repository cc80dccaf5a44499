// The hub with recording peers: one log line per connection event, and no
// PIN hash in any of them; the records a controller is told.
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

}  // namespace
