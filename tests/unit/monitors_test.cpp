// Monitor choice: the frame_options members that ask for the list and pick a
// monitor, the list's message, and a control road's coordinates landing on
// the chosen monitor (the primary's mapping untouched).
#include "host/desktop/monitors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/input/input.h"
#include "host/input/input_queue.h"
#include "host/sessions/session_state.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;

// Two monitors: a 1280x1024 one left of the 1920x1080 primary, listed first.
class TwoMonitors final : public platform::Desktop {
 public:
  std::vector<Monitor> List{Monitor{0, "HDMI-1", {{-1280, -200}, {0, 824}}, false},
                            Monitor{1, "DP-1", {{0, 0}, {1920, 1080}}, true}};
  platform::ScreenSize screenSize() override { return {1920, 1080}; }
  std::vector<Monitor> monitors() override {
    std::lock_guard lock(mu_);
    return List;
  }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override {
    std::lock_guard lock(mu_);
    Moves.push_back(std::to_string(x) + "," + std::to_string(y));
  }
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}
  std::vector<std::string> Moves;

 private:
  std::mutex mu_;
};

void send(InputQueue& road, SessionState& session, const std::string& text) {
  onControlMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false, road, &session);
}

TEST(Monitors, FrameOptionsAskForTheListAndPickOne) {
  struct Case {
    const char* Options;
    std::optional<int64_t> Monitor;  // nullopt: the message is ignored whole
    bool Listed;
  };
  const Case cases[] = {
      {R"({})", -1, false},  // the primary, as before
      {R"({"monitor":null})", -1, false},
      {R"({"monitor":0})", 0, false},
      {R"({"Monitor":2,"monitors":true})", 2, true},
      {R"({"monitor":1,"monitor":3})", 3, false},  // the last one wins
      {R"({"monitors":true})", -1, true},
      {R"({"monitor":-1})", std::nullopt, false},  // no such index
      {R"({"monitor":1.5})", std::nullopt, false},
      {R"({"monitor":"1"})", std::nullopt, false},
      {R"({"monitor":true})", std::nullopt, false},
      {R"({"monitors":1})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto options = parseFrameOptions(std::string(R"({"type":"frame_options","options":)") + c.Options + "}");
    ASSERT_EQ(options.has_value(), c.Monitor.has_value()) << c.Options;
    if (!options) continue;
    EXPECT_EQ(options->Monitor, *c.Monitor) << c.Options;
    EXPECT_EQ(options->Monitors, c.Listed) << c.Options;
  }
}

TEST(Monitors, TheMessageListsEveryMonitor) {
  std::vector<Monitor> list = TwoMonitors().List;
  list[0].Name = "a\"b";
  EXPECT_EQ(monitorsMessage(list),
            R"({"type":"monitors","monitors":[)"
            R"({"index":0,"name":"a\"b","x":-1280,"y":-200,"width":1280,"height":1024,"primary":false},)"
            R"({"index":1,"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,"primary":true}]})");
  EXPECT_EQ(monitorsMessage({}), R"({"type":"monitors","monitors":[]})");
}

TEST(Monitors, APlatformThatCannotTellListsThePrimaryAlone) {
  struct Plain final : platform::Desktop {
    platform::ScreenSize Size{1366, 768};
    platform::ScreenSize screenSize() override { return Size; }
    std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
    void setCursorPos(int32_t, int32_t) override {}
    void mouseEvent(uint32_t, int32_t) override {}
    void keybdEvent(uint8_t, uint32_t) override {}
    void sendInput(std::span<const platform::keybdInput>) override {}
  } plain;
  EXPECT_EQ(plain.monitors(), (std::vector<Monitor>{Monitor{0, "", {{0, 0}, {1366, 768}}, true}}));
  plain.Size = {};
  EXPECT_TRUE(plain.monitors().empty());
}

TEST(Monitors, TheRoadsCoordinatesLandOnTheChosenMonitor) {
  struct Case {
    const char* Options;
    std::vector<std::string> Moves;  // for (0,0), (0.5,0.25), (0.999,1)
  };
  // The primary's figures are what a road without a choice gives.
  const std::vector<std::string> primary{"0,0", "960,270", "1918,1080"};
  const Case cases[] = {
      {R"({})", primary},
      {R"({"monitor":1})", primary},  // the primary by its index
      {R"({"monitor":7})", primary},  // gone: the primary
      {R"({"monitor":0})", {"-1280,-200", "-640,56", "-2,824"}},
  };
  for (const Case& c : cases) {
    TwoMonitors desktop;
    InputQueue road(desktop, "control test");
    SessionState session("s");
    send(road, session, std::string(R"({"type":"frame_options","options":)") + c.Options + "}");
    send(road, session, R"({"type":"input","event":{"kind":"move","x":0,"y":0}})");
    send(road, session, R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.25}})");
    send(road, session, R"({"type":"input","event":{"kind":"down","x":0.999,"y":1,"button":0}})");
    ASSERT_TRUE(road.waitIdle(5s));
    EXPECT_EQ(desktop.Moves, c.Moves) << c.Options;
    road.close();
  }
}

TEST(Monitors, ALaterChoiceAndALayoutChangeTakeEffectOnTheNextEvent) {
  TwoMonitors desktop;
  InputQueue road(desktop, "control test");
  SessionState session("s");
  send(road, session, R"({"type":"frame_options","options":{"monitor":0}})");
  send(road, session, R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.5}})");
  ASSERT_TRUE(road.waitIdle(5s));
  {
    desktop.List[0].Bounds = {{1920, 0}, {3200, 1024}};  // moved to the right
  }
  send(road, session, R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.5}})");
  ASSERT_TRUE(road.waitIdle(5s));
  send(road, session, R"({"type":"frame_options","options":{}})");
  send(road, session, R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.5}})");
  ASSERT_TRUE(road.waitIdle(5s));
  EXPECT_EQ(desktop.Moves, (std::vector<std::string>{"-640,312", "2560,512", "960,540"}));
  EXPECT_EQ(session.options().Monitor, -1);
  road.close();
}

// A control channel that is open and keeps what it is sent.
class OpenChannel final : public webrtc::DataChannel {
 public:
  webrtc::ReadyState readyState() const override { return webrtc::ReadyState::Open; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 65535; }
  bool send(const webrtc::SharedBytes& data) override {
    Sent.emplace_back(data->begin(), data->end());
    return true;
  }
  void onMessage(webrtc::MessageHandler) override {}
  std::vector<std::string> Sent;
};

TEST(Monitors, TheListGoesToControllersThatAskedAndMaySee) {
  struct Case {
    const char* Name;
    bool Asked;
    Access Level;
  };
  const Case cases[] = {
      {"asked", true, Access::Control},
      {"viewer", true, Access::ViewOnly},
      {"not asked", false, Access::Control},
      {"waiting", true, Access::Waiting},
  };
  Registry registry;
  std::vector<std::shared_ptr<OpenChannel>> channels;
  std::vector<std::shared_ptr<SessionState>> sessions;
  for (const Case& c : cases) {
    auto channel = std::make_shared<OpenChannel>();
    auto session = std::make_shared<SessionState>(c.Name, nullptr, c.Level);
    FrameOptions options;
    options.Monitors = c.Asked;
    session->setOptions(options);
    PeerEntry entry;
    entry.CtrlDC = channel;
    entry.Session = session;
    registry.peers[c.Name] = std::make_shared<const PeerEntry>(std::move(entry));
    channels.push_back(channel);
    sessions.push_back(session);
  }
  // Unchanged: only those that have not had it; the first time that is every one that may.
  EXPECT_EQ(offerMonitors(registry, "one", false), 2u);
  EXPECT_EQ(offerMonitors(registry, "one", false), 0u);
  // The waiting one is let in: it has it on the next look.
  sessions[3]->setAccess(Access::Control);
  EXPECT_EQ(offerMonitors(registry, "one", false), 1u);
  // A change goes to all that may see.
  EXPECT_EQ(offerMonitors(registry, "two", true), 3u);
  const std::vector<std::vector<std::string>> want{{"one", "two"}, {"one", "two"}, {}, {"one", "two"}};
  for (size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(channels[i]->Sent, want[i]) << cases[i].Name;
}

}  // namespace
}  // namespace farlook::host
