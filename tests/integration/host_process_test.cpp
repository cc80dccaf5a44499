// The real farlook-host process: banner, identity file across two starts,
// shutdown on SIGINT, SIGTERM and SIGHUP, and the option parser's exits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBinary = FARLOOK_BINARY_DIR "/src/farlook-host";

// A loopback port that nothing listens on.
int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 9;  // discard: closed on any test machine
  }
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class Child {
 public:
  // With a hostName the program runs in a UTS namespace of its own that has
  // that host name.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::optional<std::string>& hostName = std::nullopt) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The host must start with the default treatment of every signal, like
      // any program started from a shell, whatever the test runner set.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      if (hostName && (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostName->data(), hostName->size()) != 0)) {
        _exit(97);
      }
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads standard output until done(out) holds, or the time runs out.
  bool readStdoutUntil(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done(out_)) {
      if (!pump(deadline)) return done(out_);
    }
    return true;
  }

  // Waits for the exit, collecting both streams to their ends.
  std::optional<int> wait(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (!pump(deadline)) break;
    }
    while (!status_ && Clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      ::usleep(10000);
    }
    return status_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading whatever either stream has; false on time-out or
  // when both streams have ended.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n <= 0) return false;
    drain(fds[0], outFd_, out_);
    drain(fds[1], errFd_, err_);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      into.append(buf, static_cast<size_t>(r));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "linux";
  return buf;
}

// Whether this process may make a UTS namespace and set its host name (root,
// or root of a user namespace as under "unshare -rn").
bool canSetHostName() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(::unshare(CLONE_NEWUTS) == 0 && ::sethostname("", 0) == 0 ? 0 : 1);
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "farlook-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    file_ = root_ / "Farlook" / "config.json";
    server_ = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws";
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> env() const {
    return {"XDG_CONFIG_HOME=" + root_.string(), "HOME=" + root_.string(), "PATH=/usr/bin:/bin"};
  }

  struct Run {
    std::string ID;  // as the banner shows it
    std::string PIN;
    std::string Banner;
  };

  // Starts the host, reads the banner, sends sig and checks the ending.
  Run runUntilSignal(std::vector<std::string> extra, int sig,
                     const std::optional<std::string>& hostName = std::nullopt) {
    std::vector<std::string> args = {kBinary, "-server", server_};
    args.insert(args.end(), extra.begin(), extra.end());
    Child child(args, env(), hostName);
    EXPECT_TRUE(child.started());
    bool banner = child.readStdoutUntil([](const std::string& s) { return lineCount(s) >= 6; },
                                        std::chrono::seconds(20));
    EXPECT_TRUE(banner) << "stdout: " << child.out() << "\nstderr: " << child.err();
    Run run;
    run.Banner = child.out();
    std::smatch m;
    static const std::regex re(
        "========================================\n"
        "  Farlook Host\n"
        "  ID:   ([^\n]*)\n"
        "  PIN:  ([^\n]*)\n"
        "  OS:   linux \\(([^\n]*)\\)\n"
        "========================================\n");
    EXPECT_TRUE(std::regex_match(run.Banner, m, re)) << run.Banner;
    if (m.size() == 4) {
      run.ID = m[1];
      run.PIN = m[2];
      EXPECT_EQ(m[3], !hostName ? systemHostName() : hostName->empty() ? "linux" : *hostName);
    }
    child.signal(sig);
    std::optional<int> status = child.wait(std::chrono::seconds(20));
    EXPECT_TRUE(status.has_value()) << "no exit after signal " << sig;
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status)) << *status;
      EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    EXPECT_EQ(child.out(), run.Banner + "\nStopping Farlook Host...\n");
    return run;
  }

  fs::path root_;
  fs::path file_;
  std::string server_;
};

TEST_F(HostProcessTest, FirstStartWritesTheFileAndASecondShowsTheSamePair) {
  Run first = runUntilSignal({}, SIGINT);
  ASSERT_TRUE(std::regex_match(first.ID, std::regex("[0-9]{3}-[0-9]{3}-[0-9]{3}"))) << first.ID;
  ASSERT_TRUE(std::regex_match(first.PIN, std::regex("[0-9]{6}"))) << first.PIN;
  std::string id = first.ID.substr(0, 3) + first.ID.substr(4, 3) + first.ID.substr(8, 3);
  EXPECT_EQ(readAll(file_), "{\n  \"id\": \"" + id + "\",\n  \"pin\": \"" + first.PIN + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Run second = runUntilSignal({}, SIGINT);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.PIN, first.PIN);
}

TEST_F(HostProcessTest, TerminationAndHangUpEndTheSameWay) {
  for (int sig : {SIGTERM, SIGHUP}) runUntilSignal({}, sig);
}

TEST_F(HostProcessTest, OverridesShowGroupedAndUnchanged) {
  Run run = runUntilSignal({"-id", "abc-defg-hij", "-pin", " 12 ", "-fps", "0x10"}, SIGINT);
  EXPECT_EQ(run.ID, "ABC-DEF-GHI-J");
  EXPECT_EQ(run.PIN, " 12 ");
  EXPECT_EQ(readAll(file_), "{\n  \"id\": \"ABCDEFGHIJ\",\n  \"pin\": \" 12 \"\n}");
}

TEST_F(HostProcessTest, AnEmptyHostNameShowsTheOSName) {
  if (!canSetHostName()) GTEST_SKIP() << "no UTS namespace for this user";
  runUntilSignal({}, SIGINT, std::string());
}

// A loopback listener that takes one connection and reads its HTTP request head.
class RequestCatcher {
 public:
  RequestCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~RequestCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

  // The first request line, or "" when none came in time.
  std::string firstRequestLine(std::chrono::seconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return "";
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return "";
    std::string head;
    auto deadline = Clock::now() + limit;
    while (head.find("\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) != 1) continue;
      char buf[1024];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return head.substr(0, head.find("\r\n"));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string sha256Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

// The start-up hands the signaling task the ungrouped ID, the PIN (hashed on
// the wire), the OS name and the host name.
TEST_F(HostProcessTest, RegistersWithTheIdentityOSAndHostName) {
  RequestCatcher server;
  ASSERT_NE(server.port(), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  // A known host name where a UTS namespace can be had.
  std::optional<std::string> name;
  if (canSetHostName()) name = "farlook-box.example";
  const std::string shown = name ? *name : systemHostName();
  Child child({kBinary, "-server", url, "-id", "abc-def-ghi", "-pin", " 77 "}, env(), name);
  ASSERT_TRUE(child.started());
  std::string line = server.firstRequestLine(std::chrono::seconds(20));
  EXPECT_EQ(line, "GET /ws?id=ABCDEFGHI&mode=frames&name=" + shown + "&os=linux&pin=" + sha256Hex("ABCDEFGHI:77") +
                      "&role=host HTTP/1.1");
  child.signal(SIGINT);
  std::optional<int> status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(child.out().ends_with("  ID:   ABC-DEF-GHI\n  PIN:   77 \n  OS:   linux (" + shown + ")\n" +
                                    std::string(40, '=') + "\n\nStopping Farlook Host...\n"))
      << child.out();
}

TEST_F(HostProcessTest, HelpPrintsTheListingOnlyAndTouchesNoFile) {
  for (const char* flag : {"-h", "--help"}) {
    Child child({kBinary, flag}, env());
    ASSERT_TRUE(child.started());
    std::optional<int> status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err().rfind("Usage of " + kBinary +
                                    ":\n  -confirm\n    \tAsk the person at the desktop to allow each new controller\n"
                                    "  -fps int\n    \tTarget FPS (default 15)\n",
                                0),
              0u)
        << child.err();
    EXPECT_EQ(lineCount(child.err()), 17u) << child.err();
    EXPECT_FALSE(fs::exists(root_ / "Farlook"));
  }
}

TEST_F(HostProcessTest, OptionErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> Args;
    std::string FirstLine;
  };
  const Case cases[] = {
      {{"-fps", "x"}, "invalid value \"x\" for flag -fps: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-quality"}, "flag needs an argument: -quality"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kBinary};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Child child(args, env());
    ASSERT_TRUE(child.started());
    std::optional<int> status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err().rfind(c.FirstLine + "\nUsage of " + kBinary + ":\n", 0), 0u) << child.err();
    EXPECT_EQ(lineCount(child.err()), 18u) << child.err();
    EXPECT_FALSE(fs::exists(root_ / "Farlook"));
  }
}

}  // namespace
