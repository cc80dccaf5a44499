// The session handlers against fake peer connections: what each signaling
// message does to the registry, which calls reach the connection, what is
// sent back, what is logged, and which lock is held while a connection closes.
#include "host/controllers/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/desktop/clipboard_bridge.h"

namespace farlook::host {
namespace {

using webrtc::DataChannelInit;
using webrtc::Description;
using webrtc::LocalCandidate;

class FakeChannel final : public webrtc::DataChannel {
 public:
  FakeChannel(std::string label, DataChannelInit init) : Label(std::move(label)), Init(init) {}
  webrtc::ReadyState readyState() const override { return webrtc::ReadyState::Connecting; }
  uint64_t bufferedAmount() const override { return 0; }
  uint64_t maxMessageSize() const override { return 65535; }
  bool send(const webrtc::SharedBytes&) override { return false; }
  void onMessage(webrtc::MessageHandler handler) override { Handler = std::move(handler); }

  std::string Label;
  DataChannelInit Init;
  webrtc::MessageHandler Handler;
};

// Records every call in order; can be told to fail the offer steps.
class FakePeer final : public webrtc::PeerConnection {
 public:
  explicit FakePeer(Registry& registry) : registry_(registry) {}

  std::shared_ptr<webrtc::DataChannel> createDataChannel(const std::string& label,
                                                         const DataChannelInit& init) override {
    Calls.push_back("createDataChannel " + label);
    auto ch = std::make_shared<FakeChannel>(label, init);
    Channels.push_back(ch);
    return ch;
  }
  void onLocalCandidate(webrtc::CandidateHandler handler) override {
    Calls.push_back("onLocalCandidate");
    Candidates = std::move(handler);
  }
  void onStateChange(webrtc::StateHandler handler) override { States = std::move(handler); }
  std::optional<Description> createOffer() override {
    Calls.push_back("createOffer");
    RegisteredAtOffer = registeredAsSelf();
    if (FailOffer) return std::nullopt;
    return Description{"offer", "v=0 created"};
  }
  bool setLocalDescription(const Description& d) override {
    Calls.push_back("setLocalDescription " + d.Type + " " + d.SDP);
    return !FailSetLocal;
  }
  std::optional<Description> localDescription() override {
    Calls.push_back("localDescription");
    return Description{"offer", "v=0 read back"};
  }
  bool setRemoteDescription(const Description& d) override {
    Calls.push_back("setRemoteDescription " + d.Type + " " + d.SDP);
    return true;
  }
  bool addIceCandidate(const std::string& candidate) override {
    Calls.push_back("addIceCandidate " + candidate);
    return true;
  }
  void close() override {
    Calls.push_back("close");
    // Another thread asks for the read lock: it must not get it while the
    // writer that closes us holds the lock.
    bool readable = false;
    std::thread([&] {
      if (registry_.peersMu.try_lock_shared()) {
        readable = true;
        registry_.peersMu.unlock_shared();
      }
    }).join();
    ClosedUnderWriteLock = !readable;
    ++Closes;
    // As the stack does once a connection is closed: its channels' handlers
    // (and what they keep alive) are let go.
    if (ResetsHandlersOnClose)
      for (auto& ch : Channels) ch->Handler = nullptr;
  }

  bool registeredAsSelf() {
    bool found = false;
    std::thread([&] {
      if (!registry_.peersMu.try_lock_shared()) return;  // still write-locked: not done
      for (const auto& [id, e] : registry_.peers) found |= e->PC.get() == this;
      registry_.peersMu.unlock_shared();
    }).join();
    return found;
  }

  Registry& registry_;
  std::vector<std::string> Calls;
  std::vector<std::shared_ptr<FakeChannel>> Channels;
  webrtc::CandidateHandler Candidates;
  webrtc::StateHandler States;
  bool FailOffer = false;
  bool FailSetLocal = false;
  bool RegisteredAtOffer = false;
  bool ClosedUnderWriteLock = false;
  bool ResetsHandlersOnClose = false;
  int Closes = 0;
};

class NullDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1000, 500}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { Moves.push_back({x, y}); }
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}
  std::vector<std::pair<int32_t, int32_t>> Moves;
};

SignalMsg message(const std::string& type, const std::string& id) {
  SignalMsg m;
  m.Type = type;
  m.SessionID = id;
  return m;
}

class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest()
      : sessions(registry, desktop, [this](const webrtc::Configuration& c) -> std::shared_ptr<webrtc::PeerConnection> {
          Configs.push_back(c);
          if (Refuse) return nullptr;
          auto pc = std::make_shared<FakePeer>(registry);
          pc->FailOffer = FailOffer;
          pc->FailSetLocal = FailSetLocal;
          Made.push_back(pc);
          return pc;
        }) {}

  SendSignal recorder(std::vector<SignalMsg>& into) {
    return [&into](const SignalMsg& m) { into.push_back(m); };
  }
  std::string joined(const std::string& id, std::vector<SignalMsg>& out) {
    ::testing::internal::CaptureStderr();
    sessions.controllerJoined(message("controller_joined", id), Ice, recorder(out));
    return ::testing::internal::GetCapturedStderr();
  }
  std::string left(const std::string& id) {
    ::testing::internal::CaptureStderr();
    sessions.controllerLeft(message("controller_left", id));
    return ::testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<const PeerEntry> entry(const std::string& id) {
    auto it = registry.peers.find(id);
    return it == registry.peers.end() ? nullptr : it->second;
  }

  Registry registry;
  NullDesktop desktop;
  std::vector<std::shared_ptr<FakePeer>> Made;
  std::vector<webrtc::Configuration> Configs;
  bool Refuse = false, FailOffer = false, FailSetLocal = false;
  const std::vector<std::string> Ice{"stun:stun.example.net:3478", "stun:stun2.example.net:19302"};
  Sessions sessions;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SessionsTest, JoinedMakesBothChannelsRegistersAndSendsOneOfferReadBack) {
  std::vector<SignalMsg> out;
  const std::string log = joined("s1", out);
  ASSERT_EQ(Made.size(), 1u);
  FakePeer& pc = *Made[0];
  EXPECT_EQ(Configs.at(0).IceServers, Ice);
  EXPECT_EQ(pc.Calls,
            (std::vector<std::string>{"createDataChannel control", "createDataChannel frames", "onLocalCandidate",
                                      "createOffer", "setLocalDescription offer v=0 created", "localDescription"}));
  EXPECT_TRUE(pc.RegisteredAtOffer) << "registered before the offer is made";
  ASSERT_EQ(pc.Channels.size(), 2u);
  EXPECT_TRUE(pc.Channels[0]->Init.Ordered);
  EXPECT_FALSE(pc.Channels[0]->Init.MaxRetransmits);
  EXPECT_FALSE(pc.Channels[1]->Init.Ordered);
  EXPECT_EQ(pc.Channels[1]->Init.MaxRetransmits, std::optional<uint16_t>(0));
  EXPECT_TRUE(pc.Channels[0]->Handler) << "control has the input handler";
  EXPECT_FALSE(pc.Channels[1]->Handler) << "frames has none";

  auto e = entry("s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->PC.get(), &pc);
  EXPECT_EQ(e->CtrlDC, pc.Channels[0]);
  EXPECT_EQ(e->FramesDC, pc.Channels[1]);

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "offer");
  EXPECT_EQ(out[0].SessionID, "s1");
  ASSERT_TRUE(out[0].SDP);
  EXPECT_EQ(out[0].SDP->Type, "offer");
  EXPECT_EQ(out[0].SDP->SDP, "v=0 read back");
  EXPECT_TRUE(endsWith(log, " Controller joined (s1)\n")) << log;
}

TEST_F(SessionsTest, ControlMessagesGoToInjection) {
  std::vector<SignalMsg> out;
  joined("s1", out);
  const std::string text = R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.25}})";
  Made[0]->Channels[0]->Handler({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
  ASSERT_TRUE(sessions.waitInputIdle(std::chrono::seconds(5)));
  EXPECT_EQ(desktop.Moves, (std::vector<std::pair<int32_t, int32_t>>{{500, 125}}));
}

struct CandidateCase {
  const char* Name;
  std::optional<LocalCandidate> Given;
  std::optional<IceCandidate> Sent;
};

class LocalCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(LocalCandidates, BecomeIceRecords) {
  const CandidateCase& c = GetParam();
  std::vector<SignalMsg> out;
  onLocalCandidate(
      "sess", [&](const SignalMsg& m) { out.push_back(m); }, c.Given);
  if (!c.Sent) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "ice");
  EXPECT_EQ(out[0].SessionID, "sess");
  ASSERT_TRUE(out[0].Candidate);
  EXPECT_EQ(out[0].Candidate->Candidate, c.Sent->Candidate);
  EXPECT_EQ(out[0].Candidate->SDPMid, c.Sent->SDPMid);
  EXPECT_EQ(out[0].Candidate->SDPMLineIndex, c.Sent->SDPMLineIndex);
  EXPECT_EQ(out[0].Candidate->UsernameFragment, std::nullopt);
}

const CandidateCase kCandidateCases[] = {
    {"EndOfGathering", std::nullopt, std::nullopt},
    {"RealMid", LocalCandidate{"candidate:1 1 UDP 2015363327 127.0.0.1 50948 typ host", "application0", 0},
     IceCandidate{"candidate:1 1 UDP 2015363327 127.0.0.1 50948 typ host", "application0", 0, std::nullopt}},
    {"BareAttributeGetsItsPrefix", LocalCandidate{"2 1 TCP 1015021823 ::1 9 typ host tcptype active", "data", 0},
     IceCandidate{"candidate:2 1 TCP 1015021823 ::1 9 typ host tcptype active", "data", 0, std::nullopt}},
    {"UnrenderableIsJustThePrefix", LocalCandidate{"", "application0", 0},
     IceCandidate{"candidate:", "application0", 0, std::nullopt}},
    {"LineIndexIsAlwaysZero", LocalCandidate{"candidate:3 1 UDP 1 10.0.0.1 9 typ host", "application0", 4},
     IceCandidate{"candidate:3 1 UDP 1 10.0.0.1 9 typ host", "application0", 0, std::nullopt}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LocalCandidates, ::testing::ValuesIn(kCandidateCases),
                         [](const ::testing::TestParamInfo<CandidateCase>& p) { return std::string(p.param.Name); });

TEST_F(SessionsTest, CandidatesKeepTheSendSignalOfTheirJoin) {
  std::vector<SignalMsg> first, second;
  joined("a", first);
  joined("b", second);
  ASSERT_EQ(Made.size(), 2u);
  first.clear();
  second.clear();
  Made[0]->Candidates(LocalCandidate{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "application0", 0});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].SessionID, "a");
  EXPECT_TRUE(second.empty());
}

// A connection is closed once its entry is out of the registry and the write
// lock released: the frame loop's read lock never waits for a close.
TEST_F(SessionsTest, ASecondJoinReplacesTheFirstAndClosesItOutsideTheWriteLock) {
  std::vector<SignalMsg> out;
  joined("s", out);
  const std::string log = joined("s", out);
  ASSERT_EQ(Made.size(), 2u);
  EXPECT_EQ(Made[0]->Closes, 1);
  EXPECT_FALSE(Made[0]->ClosedUnderWriteLock);
  EXPECT_EQ(Made[1]->Closes, 0);
  EXPECT_EQ(registry.peers.size(), 1u);
  EXPECT_EQ(entry("s")->PC, Made[1]);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Type, "offer");
  EXPECT_TRUE(endsWith(log, " Controller joined (s)\n")) << log;
}

TEST_F(SessionsTest, ControllerLeftForgetsThenClosesOutsideTheWriteLock) {
  std::vector<SignalMsg> out;
  joined("s", out);
  joined("t", out);
  const std::string log = left("s");
  EXPECT_EQ(Made[0]->Closes, 1);
  EXPECT_FALSE(Made[0]->ClosedUnderWriteLock);
  EXPECT_EQ(entry("s"), nullptr);
  EXPECT_NE(entry("t"), nullptr);
  EXPECT_EQ(Made[1]->Closes, 0);
  EXPECT_TRUE(endsWith(log, " Controller left (s)\n")) << log;
}

// End all: every session leaves the registry at once and is ended for the
// frame loop and input, each connection is closed a moment later (after the
// controller was told why), and new controllers are refused until allowed
// again.
TEST_F(SessionsTest, EndAllEndsEverySessionLogsEachAndRefusesNewOnesUntilAllowed) {
  std::vector<SignalMsg> out;
  joined("s", out);
  joined("t", out);
  const auto s = entry("s");
  ::testing::internal::CaptureStderr();
  sessions.endAll();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(registry.peers.empty());
  EXPECT_FALSE(s->Session->maySee());
  EXPECT_FALSE(s->Session->mayControl());
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       std::chrono::steady_clock::now() < deadline && (Made[0]->Closes == 0 || Made[1]->Closes == 0);)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& pc : Made) {
    EXPECT_EQ(pc->Closes, 1);
    EXPECT_FALSE(pc->ClosedUnderWriteLock);
  }
  EXPECT_NE(log.find(" Controller left (s)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Controller left (t)\n"), std::string::npos) << log;

  EXPECT_TRUE(sessions.gate()->refusing());
  joined("u", out);
  ASSERT_TRUE(entry("u"));
  EXPECT_EQ(entry("u")->Session->access(), Access::Ended) << "let in only to be told it is refused";
  sessions.gate()->allowAgain();
  joined("v", out);
  EXPECT_EQ(entry("v")->Session->access(), Access::Control);
  sessions.gate()->setConfirm(true);
  joined("w", out);
  EXPECT_EQ(entry("w")->Session->access(), Access::Waiting);
}

// Input through the server of a session that may not drive is dropped with
// one log line; an unknown session's only while nobody must be asked.
TEST_F(SessionsTest, ServerInputOfASessionThatMayNotDriveIsDropped) {
  std::vector<SignalMsg> out;
  joined("watch", out);
  joined("drive", out);
  entry("watch")->Session->setAccess(Access::ViewOnly);
  InputEvent move;
  move.Kind = "move";
  move.X = 0.5;
  move.Y = 0.5;
  ::testing::internal::CaptureStderr();
  sessions.sessionInput("watch", move);
  sessions.sessionInput("watch", move);
  sessions.sessionInput("drive", move);
  sessions.sessionInput("nobody", move);
  ASSERT_TRUE(sessions.waitInputIdle(std::chrono::seconds(2)));
  sessions.gate()->setConfirm(true);
  sessions.sessionInput("nobody", move);
  ASSERT_TRUE(sessions.waitInputIdle(std::chrono::seconds(2)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(desktop.Moves.size(), 2u) << "the driver's and, before -confirm, the unknown one's";
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Input dropped (watch)", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(SessionsTest, ControllerLeftForAnUnknownIdOnlyLogs) {
  std::vector<SignalMsg> out;
  joined("s", out);
  const std::string log = left("nobody");
  EXPECT_EQ(Made[0]->Closes, 0);
  EXPECT_EQ(registry.peers.size(), 1u);
  EXPECT_TRUE(endsWith(log, " Controller left (nobody)\n")) << log;
}

TEST_F(SessionsTest, TheEmptySessionIdIsAKeyLikeAnyOther) {
  std::vector<SignalMsg> out;
  joined("", out);
  ASSERT_NE(entry(""), nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(encodeSignalMsg(out[0]).find("sessionId"), std::string::npos);
  Made[0]->Candidates(LocalCandidate{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "application0", 0});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(encodeSignalMsg(out[1]).find("sessionId"), std::string::npos);

  SignalMsg ans = message("answer", "");
  ans.SDP = SessionDescription{"answer", "v=0 answer"};
  sessions.answer(ans);
  EXPECT_EQ(Made[0]->Calls.back(), "setRemoteDescription answer v=0 answer");
  const std::string log = left("");
  EXPECT_EQ(Made[0]->Closes, 1);
  EXPECT_TRUE(registry.peers.empty());
  EXPECT_TRUE(endsWith(log, " Controller left ()\n")) << log;
}

TEST_F(SessionsTest, AnswerAndIceReachTheirSessionAsWritten) {
  std::vector<SignalMsg> out;
  joined("s", out);
  joined("t", out);
  // A candidate before the answer is passed on: the stack keeps it.
  SignalMsg early = message("ice", "s");
  early.Candidate = IceCandidate{"candidate:9 1 udp 1 127.0.0.1 7 typ host", "x", 3, "uf"};
  sessions.ice(early);
  SignalMsg ans = message("answer", "s");
  ans.SDP = SessionDescription{"answer", "v=0 the answer"};
  sessions.answer(ans);
  SignalMsg wrongType = message("answer", "s");
  wrongType.SDP = SessionDescription{"offer", "v=0 not an answer"};
  sessions.answer(wrongType);
  const std::vector<std::string> tail(Made[0]->Calls.end() - 3, Made[0]->Calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"addIceCandidate candidate:9 1 udp 1 127.0.0.1 7 typ host",
                                            "setRemoteDescription answer v=0 the answer",
                                            "setRemoteDescription offer v=0 not an answer"}));
  EXPECT_EQ(Made[1]->Calls.back(), "localDescription") << "the other session is untouched";
}

TEST_F(SessionsTest, AnswerAndIceWithoutASessionOrARecordDoNothing) {
  std::vector<SignalMsg> out;
  joined("s", out);
  const auto before = Made[0]->Calls;
  SignalMsg ans = message("answer", "unknown");
  ans.SDP = SessionDescription{"answer", "v=0"};
  sessions.answer(ans);
  SignalMsg ice = message("ice", "unknown");
  ice.Candidate = IceCandidate{"candidate:1 1 udp 1 127.0.0.1 7 typ host", std::nullopt, std::nullopt, std::nullopt};
  sessions.ice(ice);
  sessions.answer(message("answer", "s"));  // no description
  sessions.ice(message("ice", "s"));        // no candidate
  EXPECT_EQ(Made[0]->Calls, before);
}

TEST_F(SessionsTest, AFailedOfferStillRegistersAndLogsButSendsNothing) {
  for (const bool failOffer : {true, false}) {
    SCOPED_TRACE(failOffer ? "createOffer fails" : "setLocalDescription fails");
    FailOffer = failOffer;
    FailSetLocal = !failOffer;
    std::vector<SignalMsg> out;
    const std::string id = failOffer ? "x" : "y";
    const std::string log = joined(id, out);
    EXPECT_TRUE(out.empty());
    auto e = entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->PC, Made.back());
    EXPECT_EQ(Made.back()->Calls.back(), failOffer ? "createOffer" : "setLocalDescription offer v=0 created");
    EXPECT_TRUE(endsWith(log, " Controller joined (" + id + ")\n")) << log;
  }
}

TEST_F(SessionsTest, ARefusedPeerConnectionChangesNothingAndLogsNothing) {
  std::vector<SignalMsg> out;
  joined("s", out);
  Refuse = true;
  out.clear();
  const std::string log = joined("s", out);
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Made[0]->Closes, 0);
  EXPECT_EQ(entry("s")->PC, Made[0]);
}

}  // namespace
}  // namespace farlook::host

namespace farlook::host {
namespace {

// Waits up to a second for pred, polling: the ending runs on a thread of its own.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST_F(SessionsTest, AFailedOrClosedConnectionEndsItsSessionAsControllerLeftWould) {
  for (const auto state : {webrtc::PeerState::Failed, webrtc::PeerState::Closed}) {
    std::vector<SignalMsg> out;
    const std::string id = state == webrtc::PeerState::Failed ? "failed" : "closed";
    joined(id, out);
    FakePeer& pc = *Made.back();
    ASSERT_TRUE(pc.States);
    ::testing::internal::CaptureStderr();
    pc.States(webrtc::PeerState::Disconnected);  // not an end by itself
    pc.States(state);
    const bool gone = eventually([&] {
      std::shared_lock lock(registry.peersMu);
      return !registry.peers.contains(id);
    });
    // The line is written once the lock is released, just after the removal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone) << id;
    EXPECT_EQ(pc.Closes, 1) << id;
    EXPECT_TRUE(endsWith(log, " Controller left (" + id + ")\n")) << log;
  }
}

// One departure, one line: the server's "controller_left" that follows an
// end the host has already logged (its connection closed, or the user ended
// every session) adds none; a new join under that id makes its later
// departure count again, and an id never seen still logs.
TEST_F(SessionsTest, ADepartureAlreadyLoggedIsNotLoggedAgainByTheServersControllerLeft) {
  std::vector<SignalMsg> out;
  joined("closed", out);
  ::testing::internal::CaptureStderr();
  Made.back()->States(webrtc::PeerState::Closed);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lock(registry.peersMu);
    return !registry.peers.contains("closed");
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(endsWith(log, " Controller left (closed)\n")) << log;
  EXPECT_EQ(left("closed"), "");

  joined("ended", out);
  ::testing::internal::CaptureStderr();
  sessions.endAll();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(endsWith(log, " Controller left (ended)\n")) << log;
  EXPECT_EQ(left("ended"), "");

  // Back again: its next departure is a new one.
  joined("ended", out);
  EXPECT_TRUE(endsWith(left("ended"), " Controller left (ended)\n"));
  EXPECT_TRUE(endsWith(left("ended"), " Controller left (ended)\n"));
  EXPECT_TRUE(endsWith(left("closed"), " Controller left (closed)\n"));
}

TEST_F(SessionsTest, TheEndOfAReplacedConnectionLeavesTheNewSessionAlone) {
  std::vector<SignalMsg> out;
  joined("s1", out);
  joined("s1", out);
  ASSERT_EQ(Made.size(), 2u);
  ::testing::internal::CaptureStderr();
  Made[0]->States(webrtc::PeerState::Failed);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto e = entry("s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->PC, Made[1]);
  EXPECT_EQ(Made[1]->Closes, 0);
  EXPECT_EQ(log, "");
}

TEST(SessionsTimeout, ASessionThatNeverConnectsEndsAndAConnectedOneStays) {
  Registry registry;
  NullDesktop desktop;
  std::vector<std::shared_ptr<FakePeer>> made;
  Sessions sessions(
      registry, desktop,
      [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
        return made.emplace_back(std::make_shared<FakePeer>(registry));
      },
      std::chrono::milliseconds(150));
  std::vector<SignalMsg> out;
  auto send = [&out](const SignalMsg& m) { out.push_back(m); };
  ::testing::internal::CaptureStderr();
  sessions.controllerJoined(message("controller_joined", "silent"), {}, send);
  sessions.controllerJoined(message("controller_joined", "live"), {}, send);
  made[1]->States(webrtc::PeerState::Connecting);
  made[1]->States(webrtc::PeerState::Connected);
  const bool silentGone = eventually([&] {
    std::shared_lock lock(registry.peersMu);
    return !registry.peers.contains("silent");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(silentGone);
  EXPECT_EQ(made[0]->Closes, 1);
  EXPECT_NE(log.find(" Controller left (silent)\n"), std::string::npos) << log;
  std::shared_lock lock(registry.peersMu);
  EXPECT_TRUE(registry.peers.contains("live"));
  EXPECT_EQ(made[1]->Closes, 0);
}

TEST_F(SessionsTest, SessionsBeyondTheCapAreRefusedWithALogLineAndKnownIdsStillRejoin) {
  std::vector<SignalMsg> out;
  for (std::size_t i = 0; i < kMaxSessions; ++i) joined("s" + std::to_string(i), out);
  ASSERT_EQ(Made.size(), kMaxSessions);
  const std::string refused = joined("one-too-many", out);
  EXPECT_EQ(Made.size(), kMaxSessions) << "no connection made for it";
  EXPECT_FALSE(entry("one-too-many"));
  EXPECT_NE(refused.find("Controller refused (one-too-many)"), std::string::npos) << refused;
  // Replacing a session does not add one.
  joined("s0", out);
  EXPECT_EQ(Made.size(), kMaxSessions + 1);
  EXPECT_EQ(entry("s0")->PC, Made.back());
  // Once one leaves, a new one is taken.
  left("s1");
  joined("late", out);
  EXPECT_TRUE(entry("late"));
}

// Typing holds its own key down until released; moves are recorded at once.
class HeldTypingDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1000, 500}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override {
    std::lock_guard lock(mu);
    Moves.push_back({x, y});
    cv.notify_all();
  }
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {
    std::unique_lock lock(mu);
    typing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool typing = false, released = false;
  std::vector<std::pair<int32_t, int32_t>> Moves;
};

// Each controller's control channel is a road of its own: one that is busy
// typing holds up neither another controller nor the server's road.
TEST(SessionsInput, OneControllersTypingHoldsUpNoOtherController) {
  Registry registry;
  HeldTypingDesktop desktop;
  std::vector<std::shared_ptr<FakePeer>> made;
  Sessions sessions(registry, desktop, [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
    return made.emplace_back(std::make_shared<FakePeer>(registry));
  });
  struct Release {
    HeldTypingDesktop& d;
    ~Release() { d.release(); }
  } releaseAtEnd{desktop};
  std::vector<SignalMsg> out;
  auto send = [&out](const SignalMsg& m) { out.push_back(m); };
  ::testing::internal::CaptureStderr();
  sessions.controllerJoined(message("controller_joined", "typist"), {}, send);
  sessions.controllerJoined(message("controller_joined", "pointer"), {}, send);
  ::testing::internal::GetCapturedStderr();
  auto deliver = [&](size_t session, const std::string& text) {
    made.at(session)->Channels.at(0)->Handler({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
  };
  deliver(0, R"({"type":"input","event":{"kind":"text","text":"a long paste"}})");
  ASSERT_TRUE(desktop.waitFor([&] { return desktop.typing; }));
  deliver(1, R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.25}})");
  EXPECT_TRUE(desktop.waitFor([&] { return !desktop.Moves.empty(); })) << "the other controller waited for the typing";
  InputEvent move;
  move.Kind = "move";
  move.X = 0.1;
  move.Y = 0.1;
  sessions.input(move);
  EXPECT_TRUE(desktop.waitFor([&] { return desktop.Moves.size() == 2; })) << "the server's road waited";
  desktop.release();
  EXPECT_TRUE(sessions.waitInputIdle(std::chrono::seconds(5)));
}

// Records the input calls as lines; with Hold set, the first call waits
// until released (an injection that takes its time).
class RecordingGate final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1000, 500}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { record("move " + std::to_string(x) + "," + std::to_string(y)); }
  void mouseEvent(uint32_t flags, int32_t) override { record("mouse " + std::to_string(flags)); }
  void keybdEvent(uint8_t vk, uint32_t flags) override {
    record("key " + std::to_string(vk) + "/" + std::to_string(flags));
  }
  void sendInput(std::span<const platform::keybdInput>) override { record("text"); }

  bool waitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    Hold = false;
    cv_.notify_all();
  }
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Also a record of other things that happen in turn with the calls.
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }

  bool Hold = false;

 private:
  void record(std::string s) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !Hold; });
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  std::vector<std::string> calls_;
};

void deliverOn(FakePeer& pc, const std::string& text) {
  pc.Channels.at(0)->Handler({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
}

// However a session ends, the keys and buttons its controller held down are
// let go of, the newest first; so are the server road's when the signaling
// connection ends.
TEST(SessionsInput, EveryWayARoadEndsReleasesWhatItsControllerHeld) {
  struct Way {
    const char* Name;
    std::function<void(Sessions&, std::vector<std::shared_ptr<FakePeer>>&)> End;
    bool ServerRoad = false;
  };
  auto join = [](Sessions& s, const std::string& id) {
    s.controllerJoined(message("controller_joined", id), {}, [](const SignalMsg&) {});
  };
  const Way ways[] = {
      {"controller_left", [](Sessions& s, auto&) { s.controllerLeft(message("controller_left", "s")); }},
      {"replaced", [&](Sessions& s, auto&) { join(s, "s"); }},
      {"end all", [](Sessions& s, auto&) { s.endAll(); }},
      {"connection failed", [](Sessions&, auto& made) { made.at(0)->States(webrtc::PeerState::Failed); }},
      {"connection closed", [](Sessions&, auto& made) { made.at(0)->States(webrtc::PeerState::Closed); }},
      {"never connected", [](Sessions&, auto&) {}},  // the short connect timeout below ends it
      {"signaling connection ended", [](Sessions& s, auto&) { s.connectionEnded(); }, true},
  };
  for (const Way& way : ways) {
    Registry registry;
    RecordingGate desktop;
    std::vector<std::shared_ptr<FakePeer>> made;
    ::testing::internal::CaptureStderr();
    {
      Sessions sessions(
          registry, desktop,
          [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
            return made.emplace_back(std::make_shared<FakePeer>(registry));
          },
          std::chrono::milliseconds(300));
      join(sessions, "s");
      if (way.ServerRoad) {
        for (const char* k : {"Shift", "a"}) {
          InputEvent e;
          e.Kind = "keydown";
          e.Key = k;
          sessions.input(e);
        }
      } else {
        deliverOn(*made.at(0), R"({"type":"input","event":{"kind":"keydown","key":"Shift"}})");
        deliverOn(*made.at(0), R"({"type":"input","event":{"kind":"down","x":0.5,"y":0.5}})");
      }
      ASSERT_TRUE(sessions.waitInputIdle(std::chrono::seconds(5))) << way.Name;
      const std::size_t before = desktop.calls().size();
      way.End(sessions, made);
      const std::vector<std::string> released = way.ServerRoad ? std::vector<std::string>{"key 65/2", "key 16/2"}
                                                               : std::vector<std::string>{"mouse 4", "key 16/2"};
      EXPECT_TRUE(eventually([&] { return desktop.calls().size() >= before + released.size(); })) << way.Name;
      const auto calls = desktop.calls();
      EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), released)
          << way.Name;
    }
    ::testing::internal::GetCapturedStderr();
  }
}

// Ending a session while its road is inside a slow injection: the write lock
// is not held while the road finishes, so the frame loop's read lock does not
// wait for it.
TEST(SessionsInput, EndingASessionDoesNotHoldTheReadLockForItsInjection) {
  Registry registry;
  RecordingGate desktop;
  desktop.Hold = true;
  std::vector<std::shared_ptr<FakePeer>> made;
  Sessions sessions(registry, desktop, [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
    auto pc = made.emplace_back(std::make_shared<FakePeer>(registry));
    pc->ResetsHandlersOnClose = true;
    return pc;
  });
  ::testing::internal::CaptureStderr();
  sessions.controllerJoined(message("controller_joined", "s"), {}, [](const SignalMsg&) {});
  deliverOn(*made.at(0), R"({"type":"input","event":{"kind":"keydown","key":"a"}})");
  ASSERT_TRUE(desktop.waitEntered());
  std::thread ender([&] { sessions.controllerLeft(message("controller_left", "s")); });
  bool readable = false;
  for (int i = 0; i < 500 && !readable; ++i) {
    if (registry.peersMu.try_lock_shared()) {
      readable = registry.peers.empty();
      registry.peersMu.unlock_shared();
    }
    if (!readable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool stillInjecting = desktop.calls().empty();
  desktop.release();
  ender.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(readable) << "the read lock waited for the injection to finish";
  EXPECT_TRUE(stillInjecting);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"key 65/0", "key 65/2"}));
}

// Placing a clipboard text may wait for the clipboard's thread: the control
// channel's handler (a thread of the stack) hands it to the road instead, and
// a paste key after it waits its turn.
TEST(SessionsInput, AClipboardMessageDoesNotHoldUpTheStacksThread) {
  class GateClipboard final : public platform::Clipboard {
   public:
    explicit GateClipboard(RecordingGate& d) : desktop(d) {}
    void setText(std::string text) override {
      std::unique_lock lock(mu);
      placing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      desktop.note("placed " + text);
    }
    void onChange(std::function<void(const std::string&)>) override {}
    void release() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    RecordingGate& desktop;
    std::mutex mu;
    std::condition_variable cv;
    bool placing = false, open = false;
  };
  Registry registry;
  RecordingGate desktop;
  auto clipboard = std::make_shared<GateClipboard>(desktop);
  struct Release {
    GateClipboard& c;
    ~Release() { c.release(); }
  } releaseAtEnd{*clipboard};
  const ClipboardBridge bridge(registry, clipboard);
  std::vector<std::shared_ptr<FakePeer>> made;
  Sessions sessions(
      registry, desktop,
      [&](const webrtc::Configuration&) -> std::shared_ptr<webrtc::PeerConnection> {
        return made.emplace_back(std::make_shared<FakePeer>(registry));
      },
      kConnectTimeout, bridge.sink());
  ::testing::internal::CaptureStderr();
  sessions.controllerJoined(message("controller_joined", "s"), {}, [](const SignalMsg&) {});
  ::testing::internal::GetCapturedStderr();
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread stack([&] {
    deliverOn(*made.at(0), R"({"type":"clipboard","text":"pasted"})");
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return returned; }))
        << "the handler waited for the clipboard";
  }
  deliverOn(*made.at(0), R"({"type":"input","event":{"kind":"keydown","key":"Control"}})");
  deliverOn(*made.at(0), R"({"type":"input","event":{"kind":"keydown","key":"v"}})");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(clipboard->mu);
    return clipboard->placing;
  }));
  clipboard->release();
  stack.join();
  ASSERT_TRUE(sessions.waitInputIdle(std::chrono::seconds(5)));
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"placed pasted", "key 17/0", "key 86/0"}));
}

}  // namespace
}  // namespace farlook::host
