// Controller sessions against real WebRTC peers: the real Sessions and the
// libdatachannel wrapper on one side, an aiortc controller or a headless Chromium
// on the other. The test is the signaling server: it relays the host's
// messages to the controller process as JSON lines on its stdin and the
// controller's answers and candidates back from its stdout, and the
// controller reports what it sees ("event" lines) the same way.
// Run inside a network namespace with only loopback up (scripts/test does).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/controllers/sessions.h"
#include "platform/desktop.h"
#include "support/controller_relay.h"
#include "webrtc/stack/libdatachannel_testing.h"

namespace farlook::host {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace testsupport;  // the helpers of tests/support

constexpr auto kOpenTimeout = 20s;
const std::vector<std::string> kIceServers = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};

// ---- the desktop: records what control messages did ----------------------------

class RecordingDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1024, 768}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t y) override { record("move " + std::to_string(x) + "," + std::to_string(y)); }
  void mouseEvent(uint32_t flags, int32_t data) override {
    record("mouse " + std::to_string(flags) + "," + std::to_string(data));
  }
  void keybdEvent(uint8_t vk, uint32_t flags) override {
    record("key " + std::to_string(vk) + "," + std::to_string(flags));
  }
  void sendInput(std::span<const platform::keybdInput> records) override {
    record("input " + std::to_string(records.size()));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// ---- the relay: the test's signaling server -------------------------------------

struct Event {
  std::string SessionID;
  int64_t Gen = -1;
  json::object Fields;
  std::string name() const { return Fields.contains("event") ? std::string(Fields.at("event").as_string()) : ""; }
  std::string label() const { return Fields.contains("label") ? std::string(Fields.at("label").as_string()) : ""; }
};

webrtc::SharedBytes frameOf(std::size_t size, uint8_t seed) {
  auto v = std::make_shared<std::vector<uint8_t>>(size);
  for (std::size_t i = 0; i < size; ++i) (*v)[i] = static_cast<uint8_t>(i * 131 + seed);
  return v;
}

// FARLOOK_TRACE_RELAY=1 prints every relayed line, for debugging.
bool trace() {
  static const bool on = std::getenv("FARLOOK_TRACE_RELAY") != nullptr;
  return on;
}

class Relay {
 public:
  explicit Relay(Kind kind) : proc_(controller(kind)), sessions_(registry_, desktop_) {}
  // Close what is left before the desktop and the records go away: the
  // connections' callbacks use them.
  ~Relay() { closeAllPeers(registry_); }

  // A "controller_joined" for id, as the signaling task would hand it over.
  // Returns the generation: how many joins of this id came before.
  int64_t join(const std::string& id) {
    const int64_t gen = gens_[id]++;
    sessions_.controllerJoined(controllerEvent("controller_joined", id), kIceServers,
                               [this, gen](const SignalMsg& m) { relayFromHost(m, gen); });
    return gen;
  }
  void leave(const std::string& id) { sessions_.controllerLeft(controllerEvent("controller_left", id)); }
  void command(const std::string& id, json::object cmd) {
    cmd["type"] = "cmd";
    cmd["sessionId"] = id;
    proc_.write(json::serialize(cmd));
  }
  void sendControl(const std::string& id, const std::string& text, bool binary) {
    json::object cmd{{"op", "send"}, {"label", "control"}, {"binary", binary}};
    if (binary) {
      std::string hex;
      char buf[3];
      for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      cmd["hex"] = hex;
    } else {
      cmd["text"] = text;
    }
    command(id, std::move(cmd));
  }

  // Relays and records until pred holds or the time is up; false then.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return pumpLines(proc_, pred, timeout, [this](const std::string& line) { handleControllerLine(line); });
  }
  void settle(std::chrono::milliseconds d) {
    pump([] { return false; }, d);
  }

  std::vector<Event> events(const std::string& id, int64_t gen, const std::string& name,
                            const std::string& label = "") {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.SessionID == id && (gen < 0 || e.Gen == gen) && e.name() == name && (label.empty() || e.label() == label))
        out.push_back(e);
    return out;
  }
  bool saw(const std::string& id, int64_t gen, const std::string& name, const std::string& label = "") {
    return !events(id, gen, name, label).empty();
  }
  bool bothOpenOnController(const std::string& id, int64_t gen) {
    return saw(id, gen, "open", "control") && saw(id, gen, "open", "frames");
  }
  // The controller saw this connection end: a channel closed or the
  // connection left the connected state for good.
  bool endedOnController(const std::string& id, int64_t gen) {
    if (saw(id, gen, "close")) return true;
    for (const Event& e : events(id, gen, "connectionstate")) {
      const auto& s = e.Fields.at("state").as_string();
      if (s == "closed" || s == "failed" || s == "disconnected") return true;
    }
    return false;
  }

  std::shared_ptr<const PeerEntry> entry(const std::string& id) {
    std::shared_lock lock(registry_.peersMu);
    auto it = registry_.peers.find(id);
    return it == registry_.peers.end() ? nullptr : it->second;
  }
  std::size_t registered() {
    std::shared_lock lock(registry_.peersMu);
    return registry_.peers.size();
  }
  static bool open(const std::shared_ptr<const PeerEntry>& e) {
    return e && e->CtrlDC && e->FramesDC && e->CtrlDC->readyState() == webrtc::ReadyState::Open &&
           e->FramesDC->readyState() == webrtc::ReadyState::Open;
  }

  // Join and wait until both channels are open on both sides.
  int64_t connect(const std::string& id) {
    const int64_t gen = join(id);
    if (!pump([&] { return bothOpenOnController(id, gen) && open(entry(id)); }, kOpenTimeout))
      ADD_FAILURE() << "session " << id << " did not open";
    return gen;
  }

  // What the host sent, in order.
  std::vector<SignalMsg> sent(const std::string& id) {
    std::lock_guard lock(sentMu_);
    std::vector<SignalMsg> out;
    for (const auto& m : sent_)
      if (m.SessionID == id) out.push_back(m);
    return out;
  }
  // What the controller sent, as message types in order of arrival.
  std::vector<std::string> fromController(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [sid, type] : fromController_)
      if (sid == id) out.push_back(type);
    return out;
  }
  std::string lastAnswer(const std::string& id) { return answers_[id]; }
  // Drops what was recorded so far, so that a long run measures the host
  // rather than its own records.
  void forget() {
    std::lock_guard lock(sentMu_);
    sent_.clear();
    events_.clear();
    fromController_.clear();
    answers_.clear();
  }
  // An "ice" message as the server would hand it over.
  void deliverIce(const SignalMsg& m) { sessions_.ice(m); }
  // An "answer" as the server would hand it over.
  void deliverAnswer(const std::string& id, const std::string& sdp) {
    SignalMsg m;
    m.Type = "answer";
    m.SessionID = id;
    m.SDP = SessionDescription{"answer", sdp};
    sessions_.answer(m);
  }

  // Rewrites every answer before the host sees it (a meddler on the way).
  std::function<void(std::string& sdp)> answerFilter;
  // Hands every answer over twice, first with the type "offer".
  bool alsoAsOffer = false;
  RecordingDesktop& desktop() { return desktop_; }
  Registry& registry() { return registry_; }

 private:
  // sendSignal of one join: may run on the stack's threads, never blocks.
  void relayFromHost(const SignalMsg& m, int64_t gen) {
    {
      std::lock_guard lock(sentMu_);
      sent_.push_back(m);
    }
    json::object o = json::parse(encodeSignalMsg(m)).as_object();
    o["gen"] = gen;
    if (trace()) std::fprintf(stderr, "host> %s\n", json::serialize(o).c_str());
    proc_.write(json::serialize(o));
  }

  void handleControllerLine(const std::string& line) {
    if (trace()) std::fprintf(stderr, "controller> %s\n", line.c_str());
    auto v = parseControllerLine(line);
    if (!v) return;
    json::object& o = v->as_object();
    const std::string type(o.at("type").as_string());
    if (type == "event") {
      Event e;
      if (auto* s = o.if_contains("sessionId"); s && s->is_string()) e.SessionID = std::string(s->as_string());
      if (auto* g = o.if_contains("gen"); g && g->is_int64()) e.Gen = g->as_int64();
      e.Fields = o;
      if (e.name() == "error") ADD_FAILURE() << "controller error: " << line;
      events_.push_back(std::move(e));
      return;
    }
    auto msg = decodeSignalMsg(line);
    ASSERT_TRUE(msg) << line;
    fromController_.emplace_back(msg->SessionID, msg->Type);
    if (msg->Type == "answer") {
      if (msg->SDP && answerFilter) answerFilter(msg->SDP->SDP);
      if (msg->SDP) answers_[msg->SessionID] = msg->SDP->SDP;
      if (msg->SDP && alsoAsOffer) {
        SignalMsg asOffer = *msg;
        asOffer.SDP->Type = "offer";
        sessions_.answer(asOffer);
      }
      sessions_.answer(*msg);
    } else if (msg->Type == "ice") {
      sessions_.ice(*msg);
    }
  }

  LineProcess& proc_;
  Registry registry_;
  RecordingDesktop desktop_;
  Sessions sessions_;
  std::map<std::string, int64_t> gens_;
  std::mutex sentMu_;
  std::vector<SignalMsg> sent_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> fromController_;
  std::map<std::string, std::string> answers_;
};

// The value of the first "a=<name>:" line, or nullopt.
std::optional<std::string> attribute(const std::string& sdp, const std::string& name) {
  const std::string key = "a=" + name + ":";
  for (std::size_t at = 0; (at = sdp.find(key, at)) != std::string::npos; ++at) {
    if (at != 0 && sdp[at - 1] != '\n') continue;
    const std::size_t start = at + key.size();
    return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
  }
  return std::nullopt;
}

std::string offerMid(const std::string& sdp) { return attribute(sdp, "mid").value_or(""); }

uint64_t answeredMaxMessageSize(const std::string& sdp) {
  const auto v = attribute(sdp, "max-message-size");
  return v ? std::stoull(*v) : 65535;
}

std::string moveEnvelope(int i) {
  // x = i/8 of a 1024-pixel screen: exact, 128 pixels per step.
  return R"({"type":"input","event":{"kind":"move","x":)" + std::to_string(i / 8.0) + R"(,"y":0.5}})";
}

class SessionsWebRTC : public ::testing::TestWithParam<Kind> {};

TEST_P(SessionsWebRTC, OneOfferThenCandidatesAndBothChannelsOpenWithTheirReliability) {
  Relay relay(GetParam());
  const std::string id = uniqueID("open");
  const int64_t gen = relay.connect(id);

  const auto sent = relay.sent(id);
  ASSERT_FALSE(sent.empty());
  // Candidates may overtake the offer: nothing orders them.
  std::string mid;
  for (const SignalMsg& m : sent)
    if (m.Type == "offer" && m.SDP) mid = offerMid(m.SDP->SDP);
  int offers = 0, ice = 0;
  for (const SignalMsg& m : sent) {
    EXPECT_EQ(m.SessionID, id);
    if (m.Type == "offer") {
      ++offers;
      ASSERT_TRUE(m.SDP);
      EXPECT_EQ(m.SDP->Type, "offer");
      EXPECT_NE(m.SDP->SDP.find("a=max-message-size:1073741823\r\n"), std::string::npos) << m.SDP->SDP;
      EXPECT_NE(m.SDP->SDP.find("m=application "), std::string::npos);
    } else {
      ASSERT_EQ(m.Type, "ice");
      ++ice;
      ASSERT_TRUE(m.Candidate);
      EXPECT_EQ(m.Candidate->Candidate.rfind("candidate:", 0), 0u) << m.Candidate->Candidate;
      EXPECT_GT(m.Candidate->Candidate.size(), 10u);
      EXPECT_EQ(m.Candidate->SDPMid, mid) << "the mid the offer carries";
      EXPECT_EQ(m.Candidate->SDPMLineIndex, std::optional<uint16_t>(0));
      EXPECT_FALSE(m.Candidate->UsernameFragment);
    }
  }
  EXPECT_EQ(offers, 1);
  EXPECT_GE(ice, 1);
  EXPECT_FALSE(mid.empty());

  // Reliability as the controller sees it.
  const auto control = relay.events(id, gen, "open", "control");
  const auto frames = relay.events(id, gen, "open", "frames");
  ASSERT_EQ(control.size(), 1u);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(control[0].Fields.at("ordered").as_bool());
  EXPECT_TRUE(control[0].Fields.at("maxRetransmits").is_null());
  EXPECT_TRUE(control[0].Fields.at("maxPacketLifeTime").is_null());
  EXPECT_EQ(control[0].Fields.at("protocol").as_string(), "");
  EXPECT_FALSE(control[0].Fields.at("negotiated").as_bool());
  EXPECT_FALSE(frames[0].Fields.at("ordered").as_bool());
  EXPECT_EQ(frames[0].Fields.at("maxRetransmits").to_number<int64_t>(), 0);
  EXPECT_TRUE(frames[0].Fields.at("maxPacketLifeTime").is_null());
  EXPECT_FALSE(frames[0].Fields.at("negotiated").as_bool());
  // control is announced first, so it gets the lower stream id.
  EXPECT_LT(control[0].Fields.at("id").to_number<int64_t>(), frames[0].Fields.at("id").to_number<int64_t>());
}

TEST_P(SessionsWebRTC, TextAndBinaryControlMessagesReachTheHandlerInOrder) {
  Relay relay(GetParam());
  const std::string id = uniqueID("input");
  relay.connect(id);
  std::vector<std::string> expected;
  for (int i = 1; i <= 6; ++i) {
    relay.sendControl(id, moveEnvelope(i), i % 2 == 0);
    expected.push_back("move " + std::to_string(128 * i) + ",384");
  }
  EXPECT_TRUE(relay.pump([&] { return relay.desktop().calls().size() >= expected.size(); }, 10s));
  relay.settle(200ms);
  EXPECT_EQ(relay.desktop().calls(), expected);
}

TEST_P(SessionsWebRTC, AFrameAboveTheControllersLimitFailsWhileASmallerOneArrives) {
  Relay relay(GetParam());
  const std::string id = uniqueID("size");
  const int64_t gen = relay.connect(id);
  auto e = relay.entry(id);
  ASSERT_TRUE(Relay::open(e));
  const uint64_t limit = answeredMaxMessageSize(relay.lastAnswer(id));
  ASSERT_GT(limit, 1000u);

  auto big = frameOf(limit + 1, 7);
  EXPECT_FALSE(e->FramesDC->send(big));
  EXPECT_EQ(e->FramesDC->bufferedAmount(), 0u) << "nothing queued";
  EXPECT_EQ(e->FramesDC->readyState(), webrtc::ReadyState::Open);

  // frames never retransmits: allow a lost message or two on loopback.
  auto fits = frameOf(limit, 9);
  const std::string want = sha256Hex(*fits);
  auto arrived = [&] {
    for (const Event& ev : relay.events(id, gen, "message", "frames"))
      if (ev.Fields.at("sha256").as_string() == want) return true;
    return false;
  };
  for (int attempt = 0; attempt < 5 && !arrived(); ++attempt) {
    EXPECT_TRUE(e->FramesDC->send(fits));
    relay.pump(arrived, 2s);
  }
  EXPECT_TRUE(arrived());
  for (const Event& ev : relay.events(id, gen, "message", "frames")) {
    EXPECT_TRUE(ev.Fields.at("binary").as_bool());
    EXPECT_EQ(ev.Fields.at("size").to_number<uint64_t>(), limit);
  }
}

TEST_P(SessionsWebRTC, ASecondJoinWithTheSameIdClosesTheFirst) {
  Relay relay(GetParam());
  const std::string id = uniqueID("again");
  const int64_t first = relay.connect(id);
  auto old = relay.entry(id);
  ASSERT_TRUE(Relay::open(old));

  const int64_t second = relay.connect(id);
  EXPECT_EQ(relay.registered(), 1u);
  auto now = relay.entry(id);
  ASSERT_TRUE(now);
  EXPECT_NE(now->PC, old->PC);
  EXPECT_EQ(old->FramesDC->readyState(), webrtc::ReadyState::Closed);
  EXPECT_EQ(old->CtrlDC->readyState(), webrtc::ReadyState::Closed);
  EXPECT_FALSE(old->FramesDC->send(frameOf(100, 1)));
  EXPECT_TRUE(Relay::open(now));
  EXPECT_TRUE(relay.pump([&] { return relay.endedOnController(id, first); }, 15s))
      << "the first connection ends on the controller too";
  EXPECT_FALSE(relay.endedOnController(id, second));
}

TEST_P(SessionsWebRTC, ControllerLeftClosesAndForgets) {
  Relay relay(GetParam());
  const std::string id = uniqueID("left");
  const int64_t gen = relay.connect(id);
  auto e = relay.entry(id);
  ASSERT_TRUE(Relay::open(e));
  const auto start = Clock::now();
  relay.leave(id);
  std::printf("controller_left held the registry for %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  EXPECT_EQ(relay.entry(id), nullptr);
  EXPECT_EQ(relay.registered(), 0u);
  EXPECT_EQ(e->FramesDC->readyState(), webrtc::ReadyState::Closed);
  EXPECT_FALSE(e->FramesDC->send(frameOf(100, 2)));
  EXPECT_TRUE(relay.pump([&] { return relay.endedOnController(id, gen); }, 15s));
  // Input sent now goes nowhere.
  relay.sendControl(id, moveEnvelope(3), false);
  relay.settle(300ms);
  EXPECT_TRUE(relay.desktop().calls().empty());
}

TEST_P(SessionsWebRTC, IceBeforeTheAnswerDoesNoHarm) {
  Relay relay(GetParam());
  const std::string id = uniqueID("early");
  relay.command(id, {{"op", "early_ice"}});
  relay.connect(id);
  const auto order = relay.fromController(id);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "ice") << "a candidate came before the answer";
  relay.sendControl(id, moveEnvelope(2), true);
  EXPECT_TRUE(relay.pump([&] { return !relay.desktop().calls().empty(); }, 10s));
}

TEST_P(SessionsWebRTC, AnAnswerTypedOfferIsRefusedAndTheRealOneStillOpens) {
  Relay relay(GetParam());
  relay.alsoAsOffer = true;
  const std::string id = uniqueID("typed");
  relay.connect(id);
  EXPECT_TRUE(Relay::open(relay.entry(id)));
}

// A meddler rewrites the answer's fingerprint (or drops it): the host must
// never open to that peer.
struct Meddling {
  const char* Name;
  std::function<void(std::string&)> Rewrite;
};

void alterFingerprint(std::string& sdp) {
  const auto at = sdp.find("a=fingerprint:");
  ASSERT_NE(at, std::string::npos);
  const auto colon = sdp.find(':', sdp.find(' ', at));  // inside the hex digits
  ASSERT_NE(colon, std::string::npos);
  char& c = sdp[colon - 1];
  c = c == '0' ? '1' : '0';
}

void dropFingerprint(std::string& sdp) {
  for (std::size_t at; (at = sdp.find("a=fingerprint:")) != std::string::npos;)
    sdp.erase(at, sdp.find('\n', at) + 1 - at);
  ASSERT_FALSE(attribute(sdp, "fingerprint"));
}

class SessionsWebRTCMeddled : public ::testing::TestWithParam<std::tuple<Kind, int>> {};

TEST_P(SessionsWebRTCMeddled, NoFrameNoInputAndTheConnectionCloses) {
  const Meddling meddlings[] = {{"altered", alterFingerprint}, {"dropped", dropFingerprint}};
  const Meddling& m = meddlings[std::get<1>(GetParam())];
  Relay relay(std::get<0>(GetParam()));
  relay.answerFilter = m.Rewrite;
  const std::string id = uniqueID(m.Name);
  const int64_t gen = relay.join(id);
  auto e = relay.entry(id);
  ASSERT_TRUE(e);
  bool everOpen = false;
  int sends = 0;
  auto lastInput = Clock::now();
  auto closed = [&] {
    everOpen |= e->FramesDC->readyState() == webrtc::ReadyState::Open ||
                e->CtrlDC->readyState() == webrtc::ReadyState::Open;
    if (e->FramesDC->send(frameOf(1000, 3))) ++sends;
    if (relay.saw(id, gen, "open", "control") && Clock::now() - lastInput > 100ms) {
      relay.sendControl(id, moveEnvelope(1), false);
      lastInput = Clock::now();
    }
    return e->FramesDC->readyState() == webrtc::ReadyState::Closed &&
           e->CtrlDC->readyState() == webrtc::ReadyState::Closed;
  };
  EXPECT_TRUE(relay.pump(closed, kOpenTimeout)) << "the host closes the connection";
  relay.settle(500ms);
  EXPECT_FALSE(everOpen);
  EXPECT_EQ(sends, 0);
  EXPECT_TRUE(relay.events(id, gen, "message", "frames").empty());
  EXPECT_TRUE(relay.desktop().calls().empty());
  if (std::get<1>(GetParam()) == 0) {
    // The handshake failed: the session ends as controller_left would.
    EXPECT_TRUE(relay.pump([&] { return relay.registered() == 0; }, 5s)) << "a failed connection ends its session";
  } else {
    // Closed by the host itself: the connect time-out ends it later.
    EXPECT_EQ(relay.registered(), 1u);
  }
}

std::string controllerName(const ::testing::TestParamInfo<Kind>& p) { return kindName(p.param); }
std::string meddledName(const ::testing::TestParamInfo<std::tuple<Kind, int>>& p) {
  return kindName(std::get<0>(p.param)) + (std::get<1>(p.param) == 0 ? "_altered" : "_dropped");
}
INSTANTIATE_TEST_SUITE_P(Controllers, SessionsWebRTC, ::testing::Values(Kind::Aiortc, Kind::Chromium), controllerName);
INSTANTIATE_TEST_SUITE_P(Controllers, SessionsWebRTCMeddled,
                         ::testing::Combine(::testing::Values(Kind::Aiortc, Kind::Chromium), ::testing::Values(0, 1)),
                         meddledName);

// The frame loop's side of the registry, at a high rate, while sessions come,
// are replaced and go: the walk under the read lock with its state and buffer
// queries, and the sends after it, on channels that may be closing meanwhile.
TEST(SessionsWebRTCConcurrency, AFrameLoopKeepsSendingWhileSessionsComeAndGo) {
  Relay relay(Kind::Aiortc);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread loop([&] {
    auto frame = frameOf(1200, 5);
    while (!stop) {
      std::vector<std::shared_ptr<webrtc::DataChannel>> targets;
      {
        std::shared_lock lock(relay.registry().peersMu);
        for (const auto& [id, e] : relay.registry().peers)
          if (e && e->FramesDC && e->FramesDC->readyState() == webrtc::ReadyState::Open &&
              e->FramesDC->bufferedAmount() < 524288)
            targets.push_back(e->FramesDC);
      }
      for (auto& t : targets) sent += t->send(frame) ? 1 : 0;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::pair<std::string, int64_t>> opened;
  for (int i = 0; i < 8; ++i) {
    const std::string id = uniqueID("busy");
    opened.emplace_back(id, relay.connect(id));
    if (i % 2 == 0) opened.emplace_back(id, relay.connect(id));  // replaced while frames flow
    auto got = [&, id = id, gen = opened.back().second] { return !relay.events(id, gen, "message", "frames").empty(); };
    EXPECT_TRUE(relay.pump(got, 5s)) << id << " received no frame";
    relay.leave(id);
  }
  stop = true;
  loop.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(relay.registered(), 0u);
  for (const auto& [id, gen] : opened)
    EXPECT_TRUE(relay.pump([&, id = id, gen = gen] { return relay.endedOnController(id, gen); }, 5s)) << id;
}

// Both ends close a session at about the same moment: the controller
// closes its connection (the stack begins its own close of the channels
// when the abort arrives) while the host hears that the controller left,
// a little before or after. Our close and the stack's must never run on
// one channel at once; under the tsan preset ThreadSanitizer watches for
// it. Every session ends on both sides, and nothing stays registered.
TEST(SessionsWebRTCConcurrency, SessionsClosedFromBothSidesAtOnceEndCleanly) {
  Relay relay(Kind::Aiortc);
  constexpr int kRounds = 4, kPerRound = 6;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    std::vector<std::pair<std::string, int64_t>> joined;
    for (int i = 0; i < kPerRound; ++i) {
      const std::string id = uniqueID("both-close");
      joined.emplace_back(id, relay.join(id));
    }
    ASSERT_TRUE(relay.pump(
        [&] {
          for (const auto& [id, gen] : joined)
            if (!relay.bothOpenOnController(id, gen) || !Relay::open(relay.entry(id))) return false;
          return true;
        },
        kOpenTimeout))
        << "round " << round << " did not open";
    // The host's leave comes from 0 to 5 ms after the controller's close
    // went out, so that across the sessions it meets the stack's own close
    // at every stage: the abort not yet read, being handled, handled.
    for (int i = 0; i < kPerRound; ++i) {
      const std::string& id = joined[i].first;
      relay.command(id, {{"op", "close"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      relay.leave(id);
    }
    EXPECT_TRUE(relay.pump(
        [&] {
          for (const auto& [id, gen] : joined)
            if (!relay.endedOnController(id, gen)) return false;
          return true;
        },
        15s))
        << "round " << round;
    EXPECT_EQ(relay.registered(), 0u);
    relay.forget();
  }
}

// ---- memory -------------------------------------------------------------------------

int64_t statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

int64_t openDescriptors() {
  int64_t n = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

struct Footprint {
  int64_t ResidentKiB, Descriptors, Threads;
};

Footprint footprint() { return {statusField("VmRSS"), openDescriptors(), statusField("Threads")}; }

// Many controllers come and go, ten at a time: nothing of theirs stays.
TEST(SessionsWebRTCMemory, AThousandSessionsOpenedAndClosedLeaveNoGrowth) {
  const int total = std::getenv("FARLOOK_CHURN_SESSIONS") ? std::atoi(std::getenv("FARLOOK_CHURN_SESSIONS")) : 1000;
  Relay relay(Kind::Aiortc);
  auto batch = [&](int n) {
    std::vector<std::pair<std::string, int64_t>> joined;
    for (int i = 0; i < n; ++i) {
      const std::string id = uniqueID("churn");
      joined.emplace_back(id, relay.join(id));
    }
    ASSERT_TRUE(relay.pump(
        [&] {
          for (const auto& [id, gen] : joined)
            if (!relay.bothOpenOnController(id, gen) || !Relay::open(relay.entry(id))) return false;
          return true;
        },
        kOpenTimeout))
        << "a batch did not open";
    for (const auto& [id, gen] : joined) relay.leave(id);
    ASSERT_TRUE(relay.pump(
        [&] {
          for (const auto& [id, gen] : joined)
            if (!relay.endedOnController(id, gen)) return false;
          return true;
        },
        15s))
        << "a batch did not end on the controller";
    relay.forget();
  };
  auto settled = [&] {
    relay.settle(1500ms);  // the stack tears transports down on threads of its own
    malloc_trim(0);        // what the allocator keeps for reuse is not growth
    return footprint();
  };
  for (int done = 0; done < 50; done += 10) batch(10);
  const Footprint first = settled();
  const int half = total / 2;
  for (int done = 50; done < half && !::testing::Test::HasFatalFailure(); done += 10) batch(10);
  const Footprint middle = settled();
  for (int done = half; done < total && !::testing::Test::HasFatalFailure(); done += 10) batch(10);
  const Footprint last = settled();
  std::printf(
      "after 50 sessions: %lld KiB, %lld descriptors, %lld threads; after %d: %lld KiB, %lld, %lld; "
      "after %d: %lld KiB, %lld, %lld\n",
      static_cast<long long>(first.ResidentKiB), static_cast<long long>(first.Descriptors),
      static_cast<long long>(first.Threads), half, static_cast<long long>(middle.ResidentKiB),
      static_cast<long long>(middle.Descriptors), static_cast<long long>(middle.Threads), total,
      static_cast<long long>(last.ResidentKiB), static_cast<long long>(last.Descriptors),
      static_cast<long long>(last.Threads));
  EXPECT_EQ(relay.registered(), 0u);
  EXPECT_LE(last.Descriptors, first.Descriptors + 2);
  EXPECT_LE(last.Threads, first.Threads + 2);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so the resident size
  // says nothing here; LeakSanitizer checks at exit instead (see
  // webrtc_lsan.supp).
  GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#else
  // The allocator's per-thread arenas and the stack's caches fill over the
  // first few hundred sessions; after that nothing may grow.
  EXPECT_LE(last.ResidentKiB, middle.ResidentKiB + middle.ResidentKiB / 20) << "KiB after " << total << " sessions";
  EXPECT_LE(last.ResidentKiB, first.ResidentKiB + first.ResidentKiB / 4) << "KiB after " << total << " sessions";
#endif
}

// What an outside check of the offer and the channels looks at, over
// twenty sessions at once: the data section is "0" and bundled as such,
// every candidate names it, both STUN servers are configured, and
// "control" is announced before "frames" every time.
TEST_P(SessionsWebRTC, TwentySessionsEachOfferMidZeroBothStunServersAndControlFirst) {
  Relay relay(GetParam());
  std::vector<std::pair<std::string, int64_t>> joined;
  for (int i = 0; i < 20; ++i) {
    const std::string id = uniqueID("audit");
    joined.emplace_back(id, relay.join(id));
  }
  ASSERT_TRUE(relay.pump(
      [&] {
        for (const auto& [id, gen] : joined)
          if (!relay.bothOpenOnController(id, gen)) return false;
        return true;
      },
      40s));
  int controlFirst = 0;
  for (const auto& [id, gen] : joined) {
    std::vector<std::string> order;
    for (const Event& e : relay.events(id, gen, "open")) order.push_back(e.label());
    ASSERT_EQ(order.size(), 2u) << id;
    if (order[0] == "control") ++controlFirst;
    for (const SignalMsg& m : relay.sent(id)) {
      if (m.Type == "offer") {
        ASSERT_TRUE(m.SDP);
        EXPECT_EQ(offerMid(m.SDP->SDP), "0");
        EXPECT_EQ(attribute(m.SDP->SDP, "group").value_or(""), "BUNDLE 0");
        EXPECT_NE(m.SDP->SDP.find("a=fingerprint:sha-256 "), std::string::npos);
      } else if (m.Type == "ice") {
        ASSERT_TRUE(m.Candidate);
        EXPECT_EQ(m.Candidate->SDPMid, std::optional<std::string>("0"));
        EXPECT_EQ(m.Candidate->SDPMLineIndex, std::optional<uint16_t>(0));
      }
    }
    auto e = relay.entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(webrtc::testing::iceServerHosts(*e->PC),
              (std::vector<std::string>{"stun.cloudflare.com:3478", "stun.l.google.com:19302"}));
    // Only loopback here: the agent is bound to it, or there would be no candidate.
    EXPECT_EQ(webrtc::testing::bindAddress(*e->PC), std::optional<std::string>("127.0.0.1"));
  }
  EXPECT_EQ(controlFirst, 20);
}

// Browsers name their host candidates with mDNS (".local"). A session that
// ends while such a name is being resolved must not take the host down.
TEST_P(SessionsWebRTC, AnMdnsCandidateAndAnImmediateLeaveDoNoHarm) {
  Relay relay(GetParam());
  for (int i = 0; i < 10; ++i) {
    const std::string id = uniqueID("mdns");
    const int64_t gen = relay.join(id);
    ASSERT_TRUE(relay.pump([&] { return !relay.lastAnswer(id).empty(); }, kOpenTimeout));
    SignalMsg ice;
    ice.Type = "ice";
    ice.SessionID = id;
    ice.Candidate = IceCandidate{"candidate:1 1 udp 2122260223 3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b.local " +
                                     std::to_string(50000 + i) + " typ host generation 0",
                                 std::string("0"), uint16_t(0), std::nullopt};
    relay.deliverIce(ice);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
    relay.leave(id);
    (void)gen;
  }
  // Still alive, and a new session still opens.
  relay.connect(uniqueID("after-mdns"));
}

// A frame the host sends now arrives on the controller (frames never
// retransmits: a lost one is sent again).
bool aFrameArrives(Relay& relay, const std::string& id, int64_t gen, std::size_t size, uint8_t seed) {
  auto e = relay.entry(id);
  if (!e) return false;
  auto frame = frameOf(size, seed);
  const std::string want = sha256Hex(*frame);
  auto arrived = [&] {
    for (const Event& ev : relay.events(id, gen, "message", "frames"))
      if (ev.Fields.at("sha256").as_string() == want) return true;
    return false;
  };
  for (int attempt = 0; attempt < 5 && !arrived(); ++attempt) {
    if (!e->FramesDC->send(frame)) return false;
    relay.pump(arrived, 2s);
  }
  return arrived();
}

// The answer's max-message-size may be something the stack's own parser
// throws on (a word, a number beyond 64 bits) or misreads ("12abc" as 12).
// It reads as 65535 when it is not a number, and the session works.
TEST_P(SessionsWebRTC, AnAnswerWithAnUnreadableMessageSizeStillConnects) {
  struct Case {
    const char* Value;
    uint64_t Read;
  };
  const Case cases[] = {{"abc", 65535}, {"99999999999999999999999", UINT64_MAX}, {"12abc", 65535}, {"", 65535}};
  for (const Case& c : cases) {
    Relay relay(GetParam());
    relay.answerFilter = [&](std::string& sdp) {
      const auto at = sdp.find("a=max-message-size:");
      const std::string line = std::string("a=max-message-size:") + c.Value;
      if (at == std::string::npos) {
        sdp.insert(sdp.find("a=sctp-port:"), line + "\r\n");
      } else {
        sdp.replace(at, sdp.find_first_of("\r\n", at) - at, line);
      }
    };
    const std::string id = uniqueID("unreadable-size");
    const int64_t gen = relay.connect(id);
    auto e = relay.entry(id);
    ASSERT_TRUE(Relay::open(e)) << c.Value;
    EXPECT_EQ(e->FramesDC->maxMessageSize(), c.Read) << c.Value;
    EXPECT_TRUE(aFrameArrives(relay, id, gen, 60000, 4)) << c.Value;
  }
}

// A further "answer" to a session that has its own: one without any
// fingerprint, or one the stack refuses (the same answer again). Either is
// dropped with a line in the log, and the session goes on as it was.
TEST_P(SessionsWebRTC, AFurtherFailedAnswerLeavesALiveSessionAsItWas) {
  struct Case {
    const char* Name;
    std::function<void(std::string&)> Rewrite;
    const char* Logged;
  };
  const Case cases[] = {
      {"no fingerprint", dropFingerprint, "webrtc: applying a further answer failed: it has no fingerprint"},
      {"the same again", [](std::string&) {}, "webrtc: applying a further answer failed: "},
  };
  Relay relay(GetParam());
  const std::string id = uniqueID("further-answer");
  const int64_t gen = relay.connect(id);
  const std::string answer = relay.lastAnswer(id);
  ASSERT_FALSE(answer.empty());
  uint8_t seed = 10;
  for (const Case& c : cases) {
    std::string sdp = answer;
    c.Rewrite(sdp);
    ::testing::internal::CaptureStderr();
    relay.deliverAnswer(id, sdp);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.Logged), std::string::npos) << c.Name << ": " << log;
    relay.settle(300ms);
    auto e = relay.entry(id);
    ASSERT_TRUE(e) << c.Name << ": still registered";
    EXPECT_TRUE(Relay::open(e)) << c.Name;
    EXPECT_TRUE(aFrameArrives(relay, id, gen, 1000, ++seed)) << c.Name << ": frames still flow";
    const std::size_t before = relay.desktop().calls().size();
    relay.sendControl(id, moveEnvelope(4), false);
    EXPECT_TRUE(relay.pump([&] { return relay.desktop().calls().size() > before; }, 10s)) << c.Name << ": input too";
  }
  EXPECT_FALSE(relay.endedOnController(id, gen));
}

// A control message larger than any a controller has reason to send is
// refused before it is read, with a line in the log; one of the largest
// size still allowed is read. Both are a move padded with spaces, so
// reading one moves the pointer. (aiortc: it sends messages this large.)
TEST(SessionsWebRTCLimits, AControlMessageAboveTheBoundIsRefusedUnread) {
  Relay relay(Kind::Aiortc);
  const std::string id = uniqueID("big-control");
  relay.connect(id);
  auto padded = [](int i, std::size_t size) {
    std::string text = moveEnvelope(i);
    text.resize(size, ' ');
    return text;
  };
  ::testing::internal::CaptureStderr();
  relay.sendControl(id, padded(1, kMaxControlMessage + 1), false);
  relay.sendControl(id, padded(2, kMaxControlMessage), false);
  relay.sendControl(id, moveEnvelope(3), true);
  const bool arrived = relay.pump([&] { return relay.desktop().calls().size() >= 2; }, 20s);
  relay.settle(300ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(relay.desktop().calls(), (std::vector<std::string>{"move 256,384", "move 384,384"}));
  EXPECT_NE(log.find("Control message of " + std::to_string(kMaxControlMessage + 1) + " bytes from controller " + id +
                     " refused"),
            std::string::npos)
      << log;
}

// What one incoming message costs the host, however large: the stack keeps
// kIncomingMessageLimit bytes of it and drops the rest as it arrives, and
// the session goes on as after any refused message. A move sent after it
// arrives only once the whole large message has crossed. The deprecated
// partial payload ids (a message in pieces) are joined within the same
// bound. Peak resident size is the kernel's (VmHWM, reset through
// clear_refs). (aiortc: it sends messages this large and any payload id.)
struct LargeMessageCase {
  const char* Name;
  std::size_t Size;  // the oversized message; 0: none
  bool Binary;
  int Ppid;  // of a first piece holding half a move, followed by the rest
};

class SessionsWebRTCLargeMessage : public ::testing::TestWithParam<LargeMessageCase> {};

int64_t peakResidentKiB() { return statusField("VmHWM"); }
bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

TEST_P(SessionsWebRTCLargeMessage, CostsTheHostAboutTheBoundAndTheSessionGoesOn) {
  const LargeMessageCase& c = GetParam();
  Relay relay(Kind::Aiortc);
  const std::string id = uniqueID("large");
  relay.connect(id);
  // The relay's own records of a first frame or two are not the host's.
  relay.settle(500ms);
  malloc_trim(0);
  const int64_t before = statusField("VmRSS");
  const bool peakReset = resetPeakResident();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> expected;
  auto send = [&](const std::string& text, bool binary, json::object cmd) {
    cmd["op"] = "send";
    cmd["label"] = "control";
    cmd["binary"] = binary;
    if (binary) {
      std::string hex;
      for (unsigned char ch : text) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", ch);
        hex += buf;
      }
      cmd["hex"] = hex;
    } else {
      cmd["text"] = text;
    }
    relay.command(id, std::move(cmd));
  };
  // A move that reading the message would make.
  if (c.Size > 0) send(moveEnvelope(1), c.Binary, {{"padTo", c.Size}});
  if (c.Ppid != 0) {
    const std::string move = moveEnvelope(2);
    const std::size_t half = move.size() / 2;
    send(move.substr(0, half), c.Binary, {{"ppid", c.Ppid}});
    send(move.substr(half), c.Binary, {{"ppid", c.Binary ? 53 : 51}});
    expected.push_back("move 256,384");
  }
  relay.sendControl(id, moveEnvelope(3), false);
  expected.push_back("move 384,384");
  const bool arrived = relay.pump([&] { return relay.desktop().calls().size() >= expected.size(); }, 60s);
  const int64_t peak = peakResidentKiB();
  relay.settle(300ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::printf("%s: resident %lld KiB before, peak %lld KiB (+%lld KiB)\n", c.Name, static_cast<long long>(before),
              static_cast<long long>(peak), static_cast<long long>(peak - before));
  EXPECT_TRUE(arrived) << log;
  EXPECT_EQ(relay.desktop().calls(), expected);
  EXPECT_TRUE(Relay::open(relay.entry(id)));
  if (c.Size > 0) {
    EXPECT_NE(log.find("Control message of at least " + std::to_string(kIncomingMessageLimit) +
                       " bytes from controller " + id + " refused"),
              std::string::npos)
        << log;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
#else
  ASSERT_TRUE(peakReset) << "the peak resident size cannot be reset here";
  // What is kept of the message, its copy for the handler and the stack's
  // receive buffer, each at most the bound, with room for the allocator.
  EXPECT_LT((peak - before) * 1024, static_cast<int64_t>(4 * kIncomingMessageLimit)) << c.Name;
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionsWebRTCLargeMessage,
                         ::testing::Values(LargeMessageCase{"text_64MiB", 64u << 20, false, 0},
                                           LargeMessageCase{"binary_64MiB", 64u << 20, true, 0},
                                           LargeMessageCase{"partial_string_ppid", 0, false, 54},
                                           LargeMessageCase{"partial_binary_ppid", 0, true, 52}),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace farlook::host
