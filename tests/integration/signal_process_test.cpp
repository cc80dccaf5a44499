// The real farlook-signal program: the address on its first line of output,
// the page at that address, a clean stop on SIGTERM and SIGINT, and the exits
// for bad options and a port that is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const std::string kBinary = FARLOOK_BINARY_DIR "/src/farlook-signal";

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kBinary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // Reads standard output until it holds a whole line or the time is up.
  std::string firstLine(std::chrono::milliseconds timeout = 5000ms) {
    auto end = Clock::now() + timeout;
    while (out.find('\n') == std::string::npos && Clock::now() < end) {
      if (!readSome(out_, out, end)) break;
    }
    return out.substr(0, out.find('\n'));
  }
  // Exit status, or -1 when the program has not ended in time.
  int wait(std::chrono::milliseconds timeout = 5000ms) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        while (readSome(err_, err, Clock::now() + 100ms)) {
        }
        while (readSome(out_, out, Clock::now() + 100ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out, err;

 private:
  static bool readSome(int fd, std::string& into, Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// Sends one GET and returns the status line.
std::string statusLine(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "connect failed";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(s);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(SignalProcess, PrintsItsAddressFirstServesThePageAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    Program p({"--listen", "127.0.0.1:0"});
    std::string line = p.firstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+)/ )"))) << line;
    int port = std::stoi(m[1]);
    EXPECT_NE(port, 0);
    EXPECT_NE(line.find("ws://127.0.0.1:" + std::to_string(port) + "/ws"), std::string::npos) << line;
    EXPECT_EQ(statusLine(port, "/"), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(port, "/../CMakeLists.txt"), "HTTP/1.1 404 Not Found");
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0) << "signal " << sig;
    EXPECT_NE(p.err.find("signal: stopped"), std::string::npos) << p.err;
    EXPECT_EQ(statusLine(port, "/"), "connect failed");
  }
}

TEST(SignalProcess, ExitsWithAReasonOnBadOptionsAndATakenPort) {
  {
    Program p({"--listen", "nowhere"});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err.find("bad --listen value"), std::string::npos) << p.err;
  }
  {
    Program p({"--help"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out.find("Usage: farlook-signal"), std::string::npos) << p.out;
  }
  Program first({"--listen", "127.0.0.1:0"});
  std::smatch m;
  std::string line = first.firstLine();
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(:(\d+)/ )"))) << line;
  Program second({"--listen", "127.0.0.1:" + m[1].str()});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + m[1].str()), std::string::npos) << second.err;
}

}  // namespace
