// farlook-signal's server on an ephemeral loopback port, driven by real
// WebSocket and HTTP clients: authentication, lock-outs, relaying within a
// session, limits on controllers, host replacement and the static files.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <zlib.h>

#include "common/text/pin.h"
#include "signal/net/server.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using farlook::signal::Server;
using farlook::signal::ServerConfig;
namespace closecode = farlook::signal::closecode;

constexpr const char* kHostID = "123456789";
constexpr const char* kPin = "424242";

std::string hostQuery(const std::string& id, const std::string& pin) {
  return "/ws?role=host&id=" + id + "&pin=" + farlook::hashPin(id, pin) + "&os=linux&name=test-host&mode=frames";
}
std::string controllerQuery(const std::string& id, const std::string& pin) {
  return "/ws?role=controller&id=" + id + "&pin=" + farlook::hashPin(id, pin);
}

// A WebSocket client with a read always pending, so that waiting for a
// message can time out without breaking the stream.
class Client {
 public:
  Client(uint16_t port, const std::string& target, const std::string& from = "127.0.0.1") {
    tcp::socket& s = beast::get_lowest_layer(ws_).socket();
    s.open(tcp::v4());
    s.bind(tcp::endpoint(net::ip::make_address(from), 0));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    read();
  }

  void send(const std::string& text) {
    bool done = false;
    ws_.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) {
      writeError_ = ec;
      done = true;
    });
    while (!done) {
      ioc_.restart();
      ioc_.run_one();
    }
  }
  bool writeFailed() const { return static_cast<bool>(writeError_); }

  // The next message, or nothing when none comes within the time or the
  // connection ends.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 3000ms) {
    pump([&] { return !messages_.empty(); }, timeout);
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // The next message as JSON; fails the test when none comes.
  boost::json::object nextJSON(std::chrono::milliseconds timeout = 3000ms) {
    auto m = next(timeout);
    EXPECT_TRUE(m.has_value()) << "no message";
    if (!m) return {};
    auto v = boost::json::parse(*m);
    EXPECT_TRUE(v.is_object()) << *m;
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // True when the server closed the connection within the time.
  bool waitClosed(std::chrono::milliseconds timeout = 3000ms) {
    pump([&] { return closed_; }, timeout);
    return closed_;
  }
  websocket::close_reason reason() const { return reason_; }
  std::size_t received() const { return messages_.size(); }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed_ = true;
        reason_ = ws_.reason();
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read();
    });
  }
  template <class Pred>
  void pump(Pred done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  websocket::close_reason reason_;
  beast::error_code writeError_;
};

std::string str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

class SignalServer : public ::testing::Test {
 protected:
  void start(ServerConfig cfg = {}) {
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    if (cfg.webDir.empty()) cfg.webDir = FARLOOK_SOURCE_DIR "/web";
    server_ = std::make_unique<Server>(cfg);
    std::string error;
    ASSERT_TRUE(server_->listen(error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_->port(); }

  // A host online under kHostID, with its "controller_joined" helper.
  std::unique_ptr<Client> host(const std::string& id = kHostID, const std::string& pin = kPin) {
    return std::make_unique<Client>(port(), hostQuery(id, pin));
  }
  // A controller that joined; returns its session id through sid.
  std::unique_ptr<Client> joined(Client& hostClient, std::string& sid, const std::string& id = kHostID,
                                 const std::string& pin = kPin) {
    auto c = std::make_unique<Client>(port(), controllerQuery(id, pin));
    auto hello = c->nextJSON();
    EXPECT_EQ(str(hello, "type"), "accepted");
    sid = str(hello, "sessionId");
    auto joinedMsg = hostClient.nextJSON();
    EXPECT_EQ(str(joinedMsg, "type"), "controller_joined");
    EXPECT_EQ(str(joinedMsg, "sessionId"), sid);
    return c;
  }
  // Expects the error message and the close that follows it.
  static void expectRefused(Client& c, const std::string& reason, uint16_t code) {
    auto msg = c.nextJSON();
    EXPECT_EQ(str(msg, "type"), "error");
    EXPECT_EQ(str(msg, "reason"), reason);
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(c.reason().code, code);
    EXPECT_EQ(std::string(c.reason().reason.data(), c.reason().reason.size()), reason);
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(SignalServer, RightHashJoinsWithARandomSessionAndTheHostIsTold) {
  start();
  auto h = host();
  std::string sid1, sid2;
  auto c1 = joined(*h, sid1);
  auto c2 = joined(*h, sid2);
  EXPECT_EQ(sid1.size(), 32u);
  EXPECT_NE(sid1, sid2);
  // The ID may be typed with dashes and in lower case.
  Client c3(port(), "/ws?role=controller&id=123-456-789&pin=" + farlook::hashPin(kHostID, kPin));
  EXPECT_EQ(str(c3.nextJSON(), "type"), "accepted");
}

TEST_F(SignalServer, WrongHashIsRefusedAndNeverReachesTheHost) {
  start();
  auto h = host();
  Client c(port(), controllerQuery(kHostID, "000000"));
  expectRefused(c, "wrong PIN", closecode::wrongPin);
  EXPECT_FALSE(h->next(300ms).has_value());
}

TEST_F(SignalServer, RefusalsOfMalformedQueriesAndOfflineHosts) {
  start();
  struct Case {
    std::string target, reason;
    uint16_t code;
  };
  std::string good = farlook::hashPin(kHostID, kPin);
  const Case cases[] = {
      {"/ws?role=controller&id=987654321&pin=" + farlook::hashPin("987654321", kPin), "host offline",
       closecode::hostOffline},
      {"/ws?role=controller&id=123456789&pin=" + good.substr(1), "bad request", closecode::badRequest},
      {"/ws?role=controller&id=123456789&pin=" + std::string(64, 'G'), "bad request", closecode::badRequest},
      {"/ws?role=controller&id=&pin=" + good, "bad request", closecode::badRequest},
      {"/ws?role=controller&id=1&id=2&pin=" + good, "bad request", closecode::badRequest},
      {"/ws?role=admin&id=123456789&pin=" + good, "bad request", closecode::badRequest},
      {"/ws", "bad request", closecode::badRequest},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Client c(port(), k.target);
    expectRefused(c, k.reason, k.code);
  }
}

TEST_F(SignalServer, LockOutGrowsAndARightHashDuringItIsRefused) {
  ServerConfig cfg;
  cfg.limits.attempts.freeFailures = 2;
  cfg.limits.attempts.firstLockout = 400ms;
  cfg.limits.attempts.maxLockout = 10s;
  start(cfg);
  auto h = host();
  auto wrong = [&] {
    Client c(port(), controllerQuery(kHostID, "999999"));
    expectRefused(c, "wrong PIN", closecode::wrongPin);
  };
  wrong();
  wrong();
  wrong();  // third failure: 400 ms
  {
    Client c(port(), controllerQuery(kHostID, kPin));
    expectRefused(c, "locked out", closecode::lockedOut);
  }
  std::this_thread::sleep_for(500ms);
  wrong();  // fourth failure: 800 ms
  std::this_thread::sleep_for(500ms);
  {
    // Past the first lock-out's length, still inside the doubled one.
    Client c(port(), controllerQuery(kHostID, kPin));
    expectRefused(c, "locked out", closecode::lockedOut);
  }
  std::this_thread::sleep_for(450ms);
  {
    Client c(port(), controllerQuery(kHostID, kPin));
    EXPECT_EQ(str(c.nextJSON(), "type"), "accepted");
  }
  // No refused attempt ever reached the host: only the one session did.
  auto first = h->nextJSON();
  EXPECT_EQ(str(first, "type"), "controller_joined");
  auto second = h->nextJSON();
  EXPECT_EQ(str(second, "type"), "controller_left");
  EXPECT_EQ(str(second, "sessionId"), str(first, "sessionId"));
  EXPECT_FALSE(h->next(100ms).has_value());
}

TEST_F(SignalServer, LockOutHoldsPerIDForAddressesThatFailedAndPerAddressAcrossIDs) {
  ServerConfig cfg;
  cfg.limits.attempts.freeFailures = 1;
  cfg.limits.attempts.firstLockout = 5s;
  cfg.limits.idCheckInterval = 300ms;
  start(cfg);
  auto h1 = host("111111111");
  auto h2 = host("222222222");
  // Two failures on one ID from two addresses lock the ID...
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    Client c(port(), controllerQuery("111111111", "000000"), from);
    expectRefused(c, "wrong PIN", closecode::wrongPin);
  }
  // ...but one typo does not put an address under it: the right PIN after it
  // gets in, and so does the rightful user at an address that has not
  // failed; their checks wait for their turns on the locked ID.
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    Client c(port(), controllerQuery("111111111", kPin), from);
    EXPECT_EQ(str(c.nextJSON(), "type"), "accepted") << from;
  }
  // A guesser's second failure passes the address's own threshold: from then
  // on it is held, with a lock-out to wait for.
  for (const char* pin : {"000001", "000002"}) {
    Client c(port(), controllerQuery("111111111", pin), "127.0.0.9");
    expectRefused(c, "wrong PIN", closecode::wrongPin);
  }
  {
    Client c(port(), controllerQuery("111111111", kPin), "127.0.0.9");
    auto msg = c.nextJSON();
    EXPECT_EQ(str(msg, "reason"), "locked out");
    ASSERT_TRUE(msg.contains("retryAfter"));
    EXPECT_GE(msg.at("retryAfter").to_number<int64_t>(), 1);
  }
  // Failures from one address on two IDs lock that address, not the IDs.
  auto h4 = host("444444444");
  for (const char* id : {"222222222", "444444444"}) {
    Client c(port(), controllerQuery(id, "000000"), "127.0.0.5");
    expectRefused(c, "wrong PIN", closecode::wrongPin);
  }
  {
    Client c(port(), controllerQuery("222222222", kPin), "127.0.0.5");
    expectRefused(c, "locked out", closecode::lockedOut);
  }
  {
    Client c(port(), controllerQuery("222222222", kPin), "127.0.0.6");
    EXPECT_EQ(str(c.nextJSON(), "type"), "accepted");
  }
}

TEST_F(SignalServer, ScanningForOnlineIDsIsSlowedPerAddress) {
  ServerConfig cfg;
  cfg.limits.offlineLookups.freeFailures = 3;
  cfg.limits.offlineLookups.firstLockout = 5s;
  start(cfg);
  auto h = host();
  for (const char* id : {"900000001", "900000002", "900000003", "900000004"}) {
    Client c(port(), controllerQuery(id, kPin), "127.0.0.7");
    expectRefused(c, "host offline", closecode::hostOffline);
  }
  // Even the right PIN of an online host waits out the lock-out...
  {
    Client c(port(), controllerQuery(kHostID, kPin), "127.0.0.7");
    expectRefused(c, "locked out", closecode::lockedOut);
  }
  // ...which holds for that address only.
  Client c(port(), controllerQuery(kHostID, kPin), "127.0.0.8");
  EXPECT_EQ(str(c.nextJSON(), "type"), "accepted");
}

TEST_F(SignalServer, RelaysOnlyWithinASessionAndStampsTheControllersOwnSession) {
  start();
  auto h1 = host("111111111");
  auto h2 = host("222222222");
  std::string s1, s2, s3;
  auto c1 = joined(*h1, s1, "111111111");
  auto c2 = joined(*h1, s2, "111111111");
  auto c3 = joined(*h2, s3, "222222222");

  // Host to controller: only the session named, only of that host.
  h1->send(R"({"type":"offer","sessionId":")" + s1 +
           R"(","sdp":{"type":"offer","sdp":"v=0\r\n"}})"
           "\n");
  auto offer = c1->nextJSON();
  EXPECT_EQ(str(offer, "type"), "offer");
  EXPECT_EQ(str(offer.at("sdp").as_object(), "sdp"), "v=0\r\n");
  h1->send(R"({"type":"ice","sessionId":")" + s3 +
           R"(","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"}})");
  h2->send(R"({"type":"offer","sessionId":")" + s1 + R"(","sdp":{"type":"offer","sdp":"x"}})");
  EXPECT_FALSE(c3->next(300ms).has_value());
  EXPECT_FALSE(c2->next(100ms).has_value());
  EXPECT_FALSE(c1->next(100ms).has_value());

  // Controller to host: whatever sessionId it writes, its own goes out.
  for (const std::string& claimed : {s2, s3, std::string("forged"), std::string()}) {
    c1->send(R"({"type":"answer","sessionId":")" + claimed +
             R"(","SessionID":"x","sdp":{"type":"answer","sdp":"v=0\r\n"}})");
    auto answer = h1->nextJSON();
    EXPECT_EQ(str(answer, "type"), "answer");
    EXPECT_EQ(str(answer, "sessionId"), s1) << claimed;
    EXPECT_EQ(str(answer.at("sdp").as_object(), "type"), "answer");
  }
  c1->send(
      R"({"type":"ice","candidate":{"candidate":"candidate:2 1 UDP 2 127.0.0.1 10 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  auto ice = h1->nextJSON();
  EXPECT_EQ(str(ice, "type"), "ice");
  EXPECT_EQ(str(ice, "sessionId"), s1);
  c1->send(R"({"type":"input","sessionId":")" + s3 + R"(","event":{"kind":"move","x":0.5,"y":0.25}})");
  auto input = h1->nextJSON();
  EXPECT_EQ(str(input, "type"), "input");
  EXPECT_EQ(str(input, "sessionId"), s1);
  EXPECT_EQ(str(input.at("event").as_object(), "kind"), "move");
  // Types a controller may not send, and undecodable ones, go nowhere.
  c1->send(R"({"type":"offer","sdp":{"type":"offer","sdp":"x"}})");
  c1->send(R"({"type":"controller_left","sessionId":")" + s2 + R"("})");
  c1->send("not json");
  c1->send(R"({"type":"answer"})");
  EXPECT_FALSE(h1->next(300ms).has_value());
  EXPECT_FALSE(h2->next(100ms).has_value());
}

TEST_F(SignalServer, ClosedControllerBecomesControllerLeft) {
  start();
  auto h = host();
  std::string sid;
  auto c = joined(*h, sid);
  c.reset();  // the socket goes away without a closing handshake
  auto left = h->nextJSON();
  EXPECT_EQ(str(left, "type"), "controller_left");
  EXPECT_EQ(str(left, "sessionId"), sid);
}

TEST_F(SignalServer, OversizedControllerMessageIsCutOffWithAReason) {
  ServerConfig cfg;
  cfg.limits.controllerMessageBytes = 64 * 1024;
  start(cfg);
  auto h = host();
  std::string sid;
  auto c = joined(*h, sid);
  std::string big = R"({"type":"input","event":{"kind":"text","text":")" + std::string(70 * 1024, 'a') + "\"}}";
  c->send(big);
  expectRefused(*c, "message too large", closecode::tooLarge);
  auto left = h->nextJSON();
  EXPECT_EQ(str(left, "type"), "controller_left");
  // Just under the limit still goes through for another controller.
  std::string sid2;
  auto c2 = joined(*h, sid2);
  c2->send(R"({"type":"input","event":{"kind":"text","text":")" + std::string(60 * 1024, 'b') + "\"}}");
  auto relayed = h->nextJSON();
  EXPECT_EQ(str(relayed, "type"), "input");
  EXPECT_EQ(str(relayed.at("event").as_object(), "text").size(), 60u * 1024u);
}

TEST_F(SignalServer, FloodingControllerIsCutOffAndOthersKeepWorking) {
  ServerConfig cfg;
  cfg.limits.controllerMessagesPerSecond = 20;
  cfg.limits.controllerBurst = 20;
  start(cfg);
  auto h = host();
  std::string sid, sid2;
  auto c = joined(*h, sid);
  auto calm = joined(*h, sid2);
  const std::string msg = R"({"type":"input","event":{"kind":"move","x":0.1,"y":0.1}})";
  for (int i = 0; i < 200 && !c->writeFailed(); ++i) c->send(msg);
  auto err = c->nextJSON();
  EXPECT_EQ(str(err, "reason"), "too many messages");
  ASSERT_TRUE(c->waitClosed());
  EXPECT_EQ(c->reason().code, closecode::tooManyMessages);
  // The host got at most the burst, then the controller's departure.
  int inputs = 0;
  bool left = false;
  while (auto m = h->next(300ms)) {
    auto o = boost::json::parse(*m).as_object();
    if (str(o, "type") == "input") ++inputs;
    if (str(o, "type") == "controller_left" && str(o, "sessionId") == sid) left = true;
  }
  EXPECT_LE(inputs, 21);
  EXPECT_GE(inputs, 15);
  EXPECT_TRUE(left);
  calm->send(msg);
  auto relayed = h->nextJSON();
  EXPECT_EQ(str(relayed, "sessionId"), sid2);
}

TEST_F(SignalServer, SlowReaderIsCutOffWithoutStallingOthers) {
  ServerConfig cfg;
  cfg.writeQueueBytes = 256 * 1024;
  start(cfg);
  auto h = host();
  auto h2 = host("222222222");
  std::string sid, sid2;
  auto slow = joined(*h, sid);
  auto other = joined(*h2, sid2, "222222222");
  // The slow controller reads nothing while its host sends 40 MB to it.
  std::string sdp(500 * 1024, 'v');
  const std::string offer = R"({"type":"offer","sessionId":")" + sid + R"(","sdp":{"type":"offer","sdp":")" + sdp +
                            "\"}}";
  bool cut = false;
  for (int i = 0; i < 80 && !cut; ++i) {
    h->send(offer);
    if (auto m = h->next(0ms)) cut = m->find("controller_left") != std::string::npos;
  }
  // Meanwhile the server still serves another session at once.
  h2->send(R"({"type":"offer","sessionId":")" + sid2 + R"(","sdp":{"type":"offer","sdp":"v=0"}})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(str(other->nextJSON(), "type"), "offer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  if (!cut) {
    auto m = h->next(5000ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("controller_left"), std::string::npos);
  }
  // The slow one finds, after what was queued, the reason it was let go.
  ASSERT_TRUE(slow->waitClosed(10000ms));
  EXPECT_EQ(slow->reason().code, closecode::tooSlow);
}

TEST_F(SignalServer, HostReplacementNeedsTheSameHash) {
  start();
  auto h1 = host();
  std::string sid;
  auto c = joined(*h1, sid);
  // Another PIN cannot take the ID while it is online.
  {
    Client impostor(port(), hostQuery(kHostID, "111111"));
    expectRefused(impostor, "ID in use", closecode::idInUse);
  }
  std::string sidB;
  auto cB = joined(*h1, sidB);
  // The same PIN replaces the old connection; its controllers are let go.
  Client h2(port(), hostQuery(kHostID, kPin));
  expectRefused(*h1, "replaced by a new connection", closecode::gone);
  expectRefused(*c, "host reconnected", closecode::gone);
  std::string sid2;
  auto c2 = joined(h2, sid2);
  c2->send(R"({"type":"input","event":{"kind":"keydown","key":"a"}})");
  EXPECT_EQ(str(h2.nextJSON(), "sessionId"), sid2);
}

TEST_F(SignalServer, ImpostorHostRegistrationsCountAsFailedAttempts) {
  // Registering over an online host compares hashes, so it must not be a
  // way around the controllers' lock-out.
  ServerConfig cfg;
  cfg.limits.attempts.freeFailures = 1;
  cfg.limits.attempts.firstLockout = 5s;
  cfg.limits.idCheckInterval = 300ms;
  start(cfg);
  auto h = host();
  for (int i = 0; i < 2; ++i) {
    Client impostor(port(), hostQuery(kHostID, "111111"), "127.0.0.2");
    expectRefused(impostor, "ID in use", closecode::idInUse);
  }
  // The address that failed twice is held, with either role.
  Client c(port(), controllerQuery(kHostID, kPin), "127.0.0.2");
  expectRefused(c, "locked out", closecode::lockedOut);
  Client again(port(), hostQuery(kHostID, "111111"), "127.0.0.2");
  expectRefused(again, "locked out", closecode::lockedOut);
  // The ID is locked now: a registration over it waits its turn like a login.
  Client third(port(), hostQuery(kHostID, "222222"), "127.0.0.3");
  expectRefused(third, "ID in use", closecode::idInUse);
}

TEST_F(SignalServer, HostGoingOfflineTellsItsControllersAndFreesTheID) {
  start();
  auto h = host();
  std::string sid;
  auto c = joined(*h, sid);
  h.reset();
  expectRefused(*c, "host went offline", closecode::gone);
  Client late(port(), controllerQuery(kHostID, kPin));
  expectRefused(late, "host offline", closecode::hostOffline);
  auto other = host(kHostID, "777777");
  std::string sid2;
  auto c2 = joined(*other, sid2, kHostID, "777777");
  EXPECT_FALSE(sid2.empty());
}

TEST_F(SignalServer, ConnectionsPerClientAreCapped) {
  ServerConfig cfg;
  cfg.maxConnectionsPerClient = 3;
  start(cfg);
  std::vector<std::unique_ptr<Client>> held;
  for (const char* id : {"100000001", "100000002", "100000003"})
    held.push_back(std::make_unique<Client>(port(), hostQuery(id, kPin), "127.0.0.2"));
  EXPECT_THROW(Client(port(), hostQuery("100000004", kPin), "127.0.0.2"), std::exception);
  // Another address is not affected, and a freed slot can be used again.
  Client other(port(), hostQuery("200000001", kPin), "127.0.0.3");
  std::string sid;
  auto c = joined(other, sid, "200000001");
  held.pop_back();
  std::unique_ptr<Client> again;
  for (int i = 0; i < 50 && !again; ++i) {
    try {
      again = std::make_unique<Client>(port(), hostQuery("100000004", kPin), "127.0.0.2");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);  // the server has not seen the close yet
    }
  }
  EXPECT_TRUE(again);
}

// --- static files ---------------------------------------------------------

struct HttpReply {
  unsigned status = 0;
  std::string contentType, body;
};

HttpReply httpGet(uint16_t port, const std::string& target) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

TEST_F(SignalServer, ServesTheWebFolderAndNothingOutsideIt) {
  fs::path dir = fs::temp_directory_path() / ("farlook-web-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "web" / "sub");
  std::ofstream(dir / "web" / "index.html") << "<!doctype html>index";
  std::ofstream(dir / "web" / "app.js") << "export {};";
  std::ofstream(dir / "web" / "style.css") << "body{}";
  std::ofstream(dir / "web" / "sub" / "index.html") << "sub";
  std::ofstream(dir / "web" / ".hidden") << "hidden";
  std::ofstream(dir / "secret.txt") << "secret";
  fs::create_symlink(dir / "secret.txt", dir / "web" / "link.txt");
  ServerConfig cfg;
  cfg.webDir = dir / "web";
  start(cfg);

  struct Case {
    std::string target;
    unsigned status;
    std::string type, body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>index"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8", "<!doctype html>index"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "export {};"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/sub/", 200, "text/html; charset=utf-8", "sub"},
      {"/../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/sub/..%2f..%2fsecret.txt", 404, "", ""},
      {"/sub%2f..%2f..%2fsecret.txt", 404, "", ""},
      {"/..\\secret.txt", 404, "", ""},
      {"/link.txt", 404, "", ""},
      {"/.hidden", 404, "", ""},
      {"/missing.js", 404, "", ""},
      {"/app.js%00.html", 404, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = httpGet(port(), k.target);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r.contentType, k.type);
      EXPECT_EQ(r.body, k.body);
    } else {
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(httpGet(port(), "/ws").status, 426u);
  fs::remove_all(dir);
}

// A request with the given headers, and the whole reply.
http::response<http::string_body> httpRequest(uint16_t port, http::verb verb, const std::string& target,
                                              const std::vector<std::pair<http::field, std::string>>& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [f, v] : headers) req.set(f, v);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  http::read(stream, buf, parser);
  return parser.release();
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The page files carry a tag and a date to revalidate against, a browser
// that takes gzip gets them gzipped, and a file changed on disk is served
// anew.
TEST_F(SignalServer, PageFilesAreRevalidatedAndGzipped) {
  fs::path dir = fs::temp_directory_path() / ("farlook-etag-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string script;
  for (int i = 0; i < 200; ++i) script += "export const line" + std::to_string(i) + " = 'the same text again';\n";
  std::ofstream(dir / "app.js") << script;
  std::ofstream(dir / "logo.png") << std::string(3000, 'x');  // not a compressible type
  ServerConfig cfg;
  cfg.webDir = dir;
  start(cfg);
  using H = std::vector<std::pair<http::field, std::string>>;

  auto plain = httpRequest(port(), http::verb::get, "/app.js", {});
  ASSERT_EQ(plain.result_int(), 200u);
  EXPECT_EQ(plain.body(), script);
  const std::string etag(plain[http::field::etag]), modified(plain[http::field::last_modified]);
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(etag.front(), '"');
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(plain[http::field::vary], "Accept-Encoding");
  EXPECT_EQ(plain[http::field::cache_control], "no-cache");
  EXPECT_EQ(plain.count(http::field::content_encoding), 0u);
  EXPECT_EQ(plain["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(plain["Content-Security-Policy"], "");

  auto zipped = httpRequest(port(), http::verb::get, "/app.js", H{{http::field::accept_encoding, "br, gzip, deflate"}});
  ASSERT_EQ(zipped.result_int(), 200u);
  EXPECT_EQ(zipped[http::field::content_encoding], "gzip");
  EXPECT_LT(zipped.body().size(), script.size() / 4);
  EXPECT_EQ(gunzip(zipped.body()), script);
  const std::string zipEtag(zipped[http::field::etag]);
  EXPECT_NE(zipEtag, etag) << "each form has a tag of its own";
  EXPECT_EQ(httpRequest(port(), http::verb::get, "/app.js", H{{http::field::accept_encoding, "br, gzip"}}).body(),
            zipped.body());

  struct Case {
    std::string what;
    H headers;
    unsigned status;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"its tag", {{http::field::if_none_match, etag}}, 304, false},
      {"its tag, weak, in a list", {{http::field::if_none_match, "\"other\", W/" + etag}}, 304, false},
      {"the gzip tag with gzip",
       {{http::field::if_none_match, zipEtag}, {http::field::accept_encoding, "gzip"}},
       304,
       true},
      {"the plain tag with gzip",
       {{http::field::if_none_match, etag}, {http::field::accept_encoding, "gzip"}},
       200,
       true},
      {"another tag", {{http::field::if_none_match, "\"0000\""}}, 200, false},
      {"its date", {{http::field::if_modified_since, modified}}, 304, false},
      {"an older date", {{http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, false},
      {"another tag and its date",
       {{http::field::if_none_match, "\"0000\""}, {http::field::if_modified_since, modified}},
       200,
       false},
      {"gzip refused", {{http::field::accept_encoding, "gzip;q=0, identity"}}, 200, false},
  };
  for (const Case& c : cases) {
    auto r = httpRequest(port(), http::verb::get, "/app.js", c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.what;
    EXPECT_EQ(r[http::field::etag], c.gzipped ? zipEtag : etag) << c.what;
    if (c.status == 304) {
      EXPECT_TRUE(r.body().empty()) << c.what;
      EXPECT_EQ(r.count(http::field::content_encoding), 0u) << c.what;
    } else {
      EXPECT_EQ(c.gzipped ? gunzip(r.body()) : r.body(), script) << c.what;
    }
  }
  // HEAD tells the length of the form it would send.
  auto head = httpRequest(port(), http::verb::head, "/app.js", H{{http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(head[http::field::content_length], std::to_string(zipped.body().size()));
  // A type that does not compress goes as it is.
  auto png = httpRequest(port(), http::verb::get, "/logo.png", H{{http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(png.count(http::field::content_encoding), 0u);
  EXPECT_EQ(png.body().size(), 3000u);
  EXPECT_FALSE(png[http::field::etag].empty());

  // The file changes: the old tag no longer matches.
  std::ofstream(dir / "app.js") << "export const changed = 1;\n";
  auto fresh = httpRequest(port(), http::verb::get, "/app.js", H{{http::field::if_none_match, etag}});
  EXPECT_EQ(fresh.result_int(), 200u);
  EXPECT_EQ(fresh.body(), "export const changed = 1;\n");
  EXPECT_NE(fresh[http::field::etag], etag);
  // Nothing outside the folder, whatever the headers.
  EXPECT_EQ(httpRequest(port(), http::verb::get, "/../etc/passwd", H{{http::field::if_none_match, "*"}}).result_int(),
            404u);
  fs::remove_all(dir);
}

TEST_F(SignalServer, ServesTheControllerPageOfTheSourceTree) {
  start();
  auto page = httpGet(port(), "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  for (const char* module : {"/app.js", "/pin.js", "/session.js", "/frames.js", "/input.js"}) {
    auto r = httpGet(port(), module);
    EXPECT_EQ(r.status, 200u) << module;
    EXPECT_EQ(r.contentType, "text/javascript; charset=utf-8") << module;
  }
}

}  // namespace
