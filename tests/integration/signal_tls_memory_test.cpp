// farlook-signal with TLS under a crowd of clients that connect and then say
// nothing (or only the first byte of a handshake): what it costs the server in
// resident memory while they are there, and that it gives it back once they
// are gone. The server runs in this process, so its memory is ours; the
// clients' sockets are kernel memory and do not count.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "signal/net/server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<int> crowd(uint16_t port, size_t n, const std::string& say) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // One address per 8 clients, within the per-address caps.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | static_cast<uint32_t>(i / 8 + 1));
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      continue;
    }
    if (!say.empty()) send(fd, say.data(), say.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

class TlsMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("farlook-tls-mem-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    farlook::signal::ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.webDir = FARLOOK_SOURCE_DIR "/web";
    cfg.certFile = (dir_ / "cert.pem").string();
    cfg.keyFile = (dir_ / "key.pem").string();
    server_ = std::make_unique<farlook::signal::Server>(cfg);
    std::string error;
    ASSERT_TRUE(server_->listen(error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  // Resident memory before, with the crowd, and after it left.
  // The server trims its heap once a second after connections have closed,
  // so "after" is the lowest figure seen within a few of those ticks.
  void measure(const std::string& say, double bound, double& during, double& after) {
    // A first crowd warms up what stays for good (the library's tables, the
    // thread's arena); the figures are of the second.
    for (int fd : crowd(server_->port(), 100, say)) close(fd);
    std::this_thread::sleep_for(300ms);
    const double before = residentMiB();
    auto fds = crowd(server_->port(), 1000, say);
    ASSERT_EQ(fds.size(), 1000u);
    std::this_thread::sleep_for(500ms);
    during = residentMiB() - before;
    for (int fd : fds) close(fd);
    after = std::numeric_limits<double>::infinity();
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(250ms);
      after = std::min(after, residentMiB() - before);
      if (after < bound) break;
    }
    std::printf("1000 clients saying %zu bytes: %+.1f MiB while there, %+.1f MiB after they left\n", say.size(), during,
                after);
  }

  fs::path dir_;
  std::unique_ptr<farlook::signal::Server> server_;
  std::thread thread_;
};

// Clients that say nothing cost no TLS state at all.
TEST_F(TlsMemory, SilentClientsCostLittle) {
  double during = 0, after = 0;
  measure("", 4.0, during, after);
  EXPECT_LT(during, 8.0);
  EXPECT_LT(after, 4.0);
}

// Clients that start a handshake and stall cost TLS buffers while they are
// there (bounded by the half-open cap), and the memory is given back.
TEST_F(TlsMemory, StalledHandshakesGiveTheirMemoryBack) {
  double during = 0, after = 0;
  measure(std::string("\x16\x03\x01", 3), 6.0, during, after);
  EXPECT_LT(after, 6.0);
}

}  // namespace
