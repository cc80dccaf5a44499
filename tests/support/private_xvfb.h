// A private X server for one test, and DISPLAY pointed at it for a while.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace farlook::testsupport {

// Xvfb on a display number it picks (or is given), told by -displayfd and
// waited for; stopped by its PID when the object goes, and with the test
// process if that dies first.
class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { stop(); }

  // extra: further arguments, such as {"-screen", "0", "640x480x24"}.
  bool start(const std::vector<std::string>& extra, int number = -1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"Xvfb", "-noreset", "-nolisten", "tcp"};
    if (number >= 0) args.push_back(":" + std::to_string(number));
    args.insert(args.end(), {"-displayfd", "3"});
    args.insert(args.end(), extra.begin(), extra.end());
    // Made before fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // dup2 onto itself would keep close-on-exec set.
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string digits;
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      pollfd p{fds[0], POLLIN, 0};
      char c = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        digits += c;
      }
    }
    close(fds[0]);
    if (digits.empty()) {
      stop();
      return false;
    }
    number_ = std::stoi(digits);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int number() const { return number_; }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// Points DISPLAY elsewhere for the life of the object.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::string& value) {
    if (const char* v = std::getenv("DISPLAY")) saved_ = v;
    setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayVariable() { setenv("DISPLAY", saved_.c_str(), 1); }
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

 private:
  std::string saved_;
};

}  // namespace farlook::testsupport
