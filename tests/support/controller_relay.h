// The tests' side of the controller scripts beside the integration tests
// (aiortc_controller.py, chromium_controller.mjs): a child process spoken to
// in JSON lines on its stdin and stdout, the controllers started as such
// processes, and small pieces of the relay a test plays as signaling server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/controllers/sessions.h"

extern char** environ;

namespace farlook::testsupport {

// A process spoken to in JSON lines on its stdin and stdout. Told to quit
// when destroyed, and killed when it has not within five seconds.
class LineProcess {
 public:
  // How write() hands lines to the pipe: on the caller's thread, or queued
  // for a writer thread of the process's own so that write() never blocks.
  enum class Writes { Direct, Queued };

  explicit LineProcess(std::vector<std::string> argv, Writes writes = Writes::Queued) : writes_(writes) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
    writeFd_ = in[1];
    readFd_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
    if (writes_ == Writes::Queued) writer_ = std::thread([this] { writeLoop(); });
  }

  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  ~LineProcess() {
    write(R"({"type":"cmd","op":"quit"})");
    if (writer_.joinable()) {
      {
        std::lock_guard lock(writeMu_);
        stopWriting_ = true;
      }
      writeCv_.notify_all();
      writer_.join();
    }
    close(writeFd_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader_.join();
    close(readFd_);
  }

  // One line, a newline added when it has none. May be called from any
  // thread (the stack's too).
  void write(std::string line) {
    if (line.empty() || line.back() != '\n') line += '\n';
    if (writes_ == Writes::Direct) {
      std::lock_guard lock(writeMu_);
      writeAll(line);
      return;
    }
    {
      std::lock_guard lock(writeMu_);
      writes_queue_.push_back(std::move(line));
    }
    writeCv_.notify_one();
  }

  pid_t pid() const { return pid_; }

  // The next line, or nullopt when none came within the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(readMu_);
    if (!readCv_.wait_for(lock, timeout, [this] { return !lines_.empty() || eof_; })) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(readMu_);
          lines_.push_back(buf.substr(0, nl));
        }
        readCv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(readMu_);
    eof_ = true;
    readCv_.notify_all();
  }

  void writeLoop() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(writeMu_);
        writeCv_.wait(lock, [this] { return !writes_queue_.empty() || stopWriting_; });
        if (writes_queue_.empty()) return;
        line = std::move(writes_queue_.front());
        writes_queue_.pop_front();
      }
      if (!writeAll(line)) return;
    }
  }

  // False when the pipe would take no more.
  bool writeAll(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(writeFd_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const Writes writes_;
  pid_t pid_ = -1;
  int writeFd_ = -1;
  int readFd_ = -1;
  std::thread reader_, writer_;
  std::mutex readMu_;
  std::condition_variable readCv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<std::string> writes_queue_;
  bool stopWriting_ = false;
};

// ---- the controllers ---------------------------------------------------------------

enum class Kind { Aiortc, Chromium };

inline std::string kindName(Kind k) { return k == Kind::Aiortc ? "aiortc" : "chromium"; }

// A controller process of its own, once it has said it is ready.
inline std::unique_ptr<LineProcess> startController(Kind kind,
                                                    LineProcess::Writes writes = LineProcess::Writes::Queued) {
  const std::string dir = FARLOOK_SOURCE_DIR "/tests/integration/";
  auto p = kind == Kind::Aiortc
               ? std::make_unique<LineProcess>(std::vector<std::string>{"/usr/bin/python3",
                                                                        dir + "aiortc_controller.py"},
                                               writes)
               : std::make_unique<LineProcess>(std::vector<std::string>{"/usr/bin/node",
                                                                        dir + "chromium_controller.mjs"},
                                               writes);
  // The first line says the controller is ready (Chromium takes a moment).
  auto first = p->next(std::chrono::seconds(60));
  if (!first || boost::json::parse(*first).as_object().at("type").as_string() != "ready")
    throw std::runtime_error(kindName(kind) + " controller did not start: " + first.value_or("(nothing)"));
  return p;
}

// One controller process per kind for the whole program: Chromium is slow to start.
inline LineProcess& controller(Kind kind, LineProcess::Writes writes = LineProcess::Writes::Queued) {
  static std::map<Kind, std::unique_ptr<LineProcess>> running;
  auto& p = running[kind];
  if (!p) p = startController(kind, writes);
  return *p;
}

// ---- pieces of the relay -----------------------------------------------------------

// Hands the controller's lines to handle until pred holds or the time is up;
// false then.
inline bool pumpLines(LineProcess& proc, const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                      const std::function<void(const std::string&)>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return pred();
    auto line = proc.next(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(50),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    if (line) handle(*line);
  }
}

// A line from the controller as JSON; a failure of the test, and nullopt,
// when it is not JSON.
inline std::optional<boost::json::value> parseControllerLine(const std::string& line) {
  try {
    return boost::json::parse(line);
  } catch (const std::exception&) {
    ADD_FAILURE() << "controller wrote: " << line;
    return std::nullopt;
  }
}

// A "controller_joined" or "controller_left" for id, as the signaling task
// would hand it over.
inline SignalMsg controllerEvent(const std::string& type, const std::string& id) {
  SignalMsg msg;
  msg.Type = type;
  msg.SessionID = id;
  return msg;
}

// Takes every connection out of the registry and closes it.
inline void closeAllPeers(host::Registry& registry) {
  host::Peers left;
  {
    std::unique_lock lock(registry.peersMu);
    left.swap(registry.peers);
  }
  for (auto& [id, e] : left) e->PC->close();
}

// A fresh id per test, so that one controller process serves them all.
inline std::string uniqueID(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(++n);
}

inline std::string sha256Hex(std::span<const uint8_t> data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace farlook::testsupport
