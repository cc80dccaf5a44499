// TURN credentials: the REST form coturn checks, the secret file's checks,
// the "iceServers" member on both sides of a session, and how the host reads
// it back and hands it to the WebRTC stack.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/ice_servers.h"
#include "common/text/pin.h"
#include "common/json/signal_msg.h"
#include "signal/hub/hub.h"
#include "signal/net/turn.h"
#include "webrtc/stack/libdatachannel_testing.h"
#include "webrtc/peer_connection.h"

namespace fs = std::filesystem;
using namespace farlook;

namespace {

TEST(TurnCredential, MatchesAnIndependentHMAC) {
  // Reference computed with Python:
  //   base64(hmac.new(b"north-wind-42", b"1700003600:a1b2c3d4", sha1).digest())
  auto cred = signal::turnCredential("north-wind-42", 1700003600, "a1b2c3d4");
  EXPECT_EQ(cred.username, "1700003600:a1b2c3d4");
  EXPECT_EQ(cred.password, "5fcdXihR6xuZh44fulrb9Mvg4ss=");
}

TEST(TurnCredential, TheJSONCarriesExpiryNowPlusLifetime) {
  signal::TurnConfig cfg{{"turn:10.0.0.1:3478?transport=udp"}, "north-wind-42", std::chrono::seconds(3600)};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto v = boost::json::parse(signal::turnIceServersJSON(cfg, "a1b2c3d4", now));
  const auto& e = v.as_array().at(0).as_object();
  EXPECT_EQ(e.at("urls").as_array().at(0).as_string(), "turn:10.0.0.1:3478?transport=udp");
  EXPECT_EQ(e.at("username").as_string(), "1700003600:a1b2c3d4");
  EXPECT_EQ(e.at("credential").as_string(), "5fcdXihR6xuZh44fulrb9Mvg4ss=");
  EXPECT_EQ(signal::turnIceServersJSON(signal::TurnConfig{}, "x", now), "");
}

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/farlook-turn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text, mode_t mode) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir;
};

TEST_F(SecretFile, OnlyAnOwnersPrivateRegularFileIsTaken) {
  struct Case {
    std::string name, text;
    mode_t mode;
    bool ok;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"plain", "s3cret\n", 0600, true, "s3cret"},
      {"crlf", "s3cret\r\n", 0400, true, "s3cret"},
      {"group-readable", "s3cret\n", 0640, false, ""},
      {"world-readable", "s3cret\n", 0604, false, ""},
      {"empty", "\n", 0600, false, ""},
  };
  for (const auto& c : cases) {
    std::string secret, error;
    bool ok = signal::readTurnSecret(write(c.name, c.text, c.mode).string(), secret, error);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
    EXPECT_EQ(secret, c.secret) << c.name;
    if (!ok) {
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the error shows the secret";
    }
  }
  fs::path target = write("target", "s3cret\n", 0600);
  fs::create_symlink(target, dir / "link");
  std::string secret, error;
  EXPECT_FALSE(signal::readTurnSecret((dir / "link").string(), secret, error)) << "a symbolic link is followed";
  EXPECT_FALSE(signal::readTurnSecret(dir.string(), secret, error)) << "a folder is taken";
  EXPECT_FALSE(signal::readTurnSecret((dir / "missing").string(), secret, error));
}

// What is not a regular file is refused at once: devices that read for ever,
// and a FIFO, whose opening would otherwise wait for a writer.
TEST_F(SecretFile, DevicesAndFIFOsAreRefusedWithoutWaiting) {
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fs::path("/dev/zero"), fs::path("/dev/urandom"), fs::path("/dev/null"), fifo}) {
    auto result = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto verdict = result->get_future();
    std::thread([p, result] {
      std::string secret, error;
      bool ok = signal::readTurnSecret(p.string(), secret, error);
      result->set_value({ok, error});
    }).detach();
    if (verdict.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << p << ": still waiting after 3 s";
      // Let the stuck open go on: a writer releases it.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (verdict.wait_for(std::chrono::seconds(3)) == std::future_status::ready && w >= 0) ::close(w);
      continue;
    }
    auto [ok, error] = verdict.get();
    EXPECT_FALSE(ok) << p;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << p << ": " << error;
  }
}

struct Recorder : signal::Peer {
  bool send(std::string text) override {
    sent.push_back(std::move(text));
    return true;
  }
  void close(uint16_t, std::string) override {}
  std::vector<std::string> sent;
};

TEST(TurnHub, BothSidesOfASessionGetTheSameServersAndAHostReadsThem) {
  for (bool withTurn : {false, true}) {
    signal::Hub hub;
    hub.setLogger([](std::string_view) {});
    std::string asked;
    if (withTurn)
      hub.setIceServers([&](std::string_view sid) {
        asked = std::string(sid);
        return std::string(R"([{"urls":["turn:10.0.0.1:3478?transport=udp"],"username":"u","credential":"c"}])");
      });
    auto host = std::make_shared<Recorder>();
    auto ctl = std::make_shared<Recorder>();
    std::string q = "&id=123456789&pin=" + hashPin("123456789", "1111");
    ASSERT_NE(hub.open(host, "role=host" + q, "192.0.2.1", {}).id, 0u);
    ASSERT_NE(hub.open(ctl, "role=controller" + q, "192.0.2.2", {}).id, 0u);
    ASSERT_EQ(host->sent.size(), 1u);
    ASSERT_FALSE(ctl->sent.empty());
    // What the host decodes: the envelope as before, plus the relays.
    auto joined = decodeSignalMsg(host->sent[0]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->Type, "controller_joined");
    auto accepted = boost::json::parse(ctl->sent[0]).as_object();
    EXPECT_EQ(accepted.at("type").as_string(), "accepted");
    auto relays = readIceServers(host->sent[0]);
    if (!withTurn) {
      EXPECT_TRUE(relays.empty());
      EXPECT_FALSE(accepted.contains("iceServers"));
      continue;
    }
    EXPECT_EQ(asked, joined->SessionID);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].URLs, std::vector<std::string>{"turn:10.0.0.1:3478?transport=udp"});
    EXPECT_EQ(relays[0].Username, "u");
    EXPECT_EQ(relays[0].Credential, "c");
    EXPECT_EQ(boost::json::serialize(accepted.at("iceServers")),
              R"([{"urls":["turn:10.0.0.1:3478?transport=udp"],"username":"u","credential":"c"}])");
  }
}

TEST(IceServersMember, MalformedEntriesAreLeftOut) {
  struct Case {
    std::string payload;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {R"({"type":"controller_joined"})", 0},
      {R"({"type":"controller_joined","iceServers":null})", 0},
      {R"({"type":"controller_joined","iceServers":"turn:x"})", 0},
      {R"({"type":"controller_joined","iceServers":[{"urls":"turn:a:1","username":"u","credential":"c"}]})", 1},
      {R"({"type":"controller_joined","iceServers":[{"urls":[]},{"urls":["turn:a:1"],"username":5},7,)"
       R"({"urls":["turn:b:2"]}]})",
       1},
      {R"({"iceServers":[{"urls":"a"},{"urls":"b"},{"urls":"c"},{"urls":"d"},{"urls":"e"}]})", 4},
      // The envelope's rules: names without regard to case, the last one winning.
      {R"({"type":"controller_joined","ICESERVERS":[{"URLs":"turn:a:1","Username":"u"}]})", 1},
      {R"({"iceServers":[{"urls":"turn:a:1"}],"iceservers":[]})", 0},
      {R"({"iceServers":[{"urls":"turn:a:1","username":"u","username":7}]})", 0},
      // Text that is not UTF-8 elsewhere in the message leaves the relays readable.
      {"{\"type\":\"controller_joined\",\"x\":\"\xff\",\"iceServers\":[{\"urls\":\"turn:a:1\"}]}", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(readIceServers(c.payload).size(), c.entries) << c.payload;
}

TEST(TurnStack, UDPRelaysReachTheStackAndOtherFormsDoNot) {
  webrtc::initialize();
  webrtc::Configuration cfg;
  cfg.IceServers = {"stun:127.0.0.1:3478"};
  cfg.TurnServers = {
      {"turn:127.0.0.1:3479?transport=udp", "u", "c"},
      {"turn:[::1]:3480", "u", "c"},
      {"turn:127.0.0.1:3481?transport=tcp", "u", "c"},
      {"turns:127.0.0.1:5349", "u", "c"},
      {"turn:127.0.0.1:99999", "u", "c"},
  };
  auto pc = webrtc::createPeerConnection(cfg);
  ASSERT_TRUE(pc);
  EXPECT_EQ(webrtc::testing::iceServerHosts(*pc),
            (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.1:3479", "::1:3480"}));
  pc->close();
  pc.reset();
  // The stack's reaper ends the connection on a thread of its own; the
  // process must not exit under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
