// farlook-signal with --cert and --key: the page over https and the relay over
// wss, with a certificate made for the test and trusted by the client alone.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/text/pin.h"
#include "signal/net/server.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using farlook::signal::Server;
using farlook::signal::ServerConfig;

class SignalTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("farlook-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }
  void start() {
    ServerConfig cfg;
    cfg.port = 0;
    cfg.webDir = FARLOOK_SOURCE_DIR "/web";
    cfg.certFile = (dir_ / "cert.pem").string();
    cfg.keyFile = (dir_ / "key.pem").string();
    server_ = std::make_unique<Server>(cfg);
    std::string error;
    ASSERT_TRUE(server_->listen(error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  ssl::context clientContext() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file((dir_ / "cert.pem").string());
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }
  tcp::endpoint endpoint() const { return {net::ip::make_address("127.0.0.1"), server_->port()}; }

  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(SignalTLS, ServesThePageOverHttpsAndTheRelayOverWss) {
  start();
  EXPECT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u) << server_->url();
  net::io_context ioc;
  auto ctx = clientContext();
  {
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).connect(endpoint());
    s.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("app.js"), std::string::npos);
  }
  auto wss = [&](const std::string& target) {
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc, ctx);
    beast::get_lowest_layer(*ws).connect(endpoint());
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("127.0.0.1", target);
    return ws;
  };
  const std::string hash = farlook::hashPin("555000111", "1234");
  auto host = wss("/ws?role=host&id=555000111&pin=" + hash + "&os=linux&name=tls&mode=frames");
  auto controller = wss("/ws?role=controller&id=555-000-111&pin=" + hash);
  beast::flat_buffer a, b;
  controller->read(a);
  auto hello = boost::json::parse(beast::buffers_to_string(a.data())).as_object();
  EXPECT_EQ(hello.at("type").as_string(), "accepted");
  host->read(b);
  auto joined = boost::json::parse(beast::buffers_to_string(b.data())).as_object();
  EXPECT_EQ(joined.at("type").as_string(), "controller_joined");
  EXPECT_EQ(joined.at("sessionId"), hello.at("sessionId"));
}

TEST_F(SignalTLS, PlainHttpGetsNoPageFromATlsServer) {
  start();
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(endpoint());
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  EXPECT_TRUE(ec) << "a plain response came back: " << res.result_int();
}

TEST_F(SignalTLS, IncompleteOrBrokenTlsSettingsFailToListen) {
  struct Case {
    std::string cert, key, expect;
  };
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  const Case cases[] = {
      {cert, "", "both --cert and --key"},
      {"", key, "both --cert and --key"},
      {(dir_ / "missing.pem").string(), key, "cannot load certificate"},
      {cert, cert, "cannot load key"},
  };
  for (const auto& k : cases) {
    ServerConfig cfg;
    cfg.port = 0;
    cfg.certFile = k.cert;
    cfg.keyFile = k.key;
    Server s(cfg);
    std::string error;
    EXPECT_FALSE(s.listen(error));
    EXPECT_NE(error.find(k.expect), std::string::npos) << error;
  }
}

}  // namespace
