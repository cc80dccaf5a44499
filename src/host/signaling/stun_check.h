#pragma once
// Which STUN servers answer. The WebRTC stack takes one STUN server per
// connection, picked at random; with one of two servers unreachable, half the
// sessions would get no server-reflexive candidate. So the host asks each
// server itself now and then (a binding request, on a thread of its own) and
// gives the stack one that answered. Asking never holds up a session: the
// answers are cached, and until a first check is over every server is given.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace farlook::host {

class StunCheck {
 public:
  struct Periods {
    std::chrono::milliseconds WhileAnswered{std::chrono::seconds(30)};  // between two checks
    std::chrono::milliseconds WhileSilent{std::chrono::seconds(10)};    // while none answers
    std::chrono::milliseconds Timeout{std::chrono::seconds(2)};         // for the answers
  };

  // servers: "stun:host:port" URLs (port 3478 when none is given).
  explicit StunCheck(std::vector<std::string> servers, Periods periods);
  explicit StunCheck(std::vector<std::string> servers) : StunCheck(std::move(servers), Periods{}) {}
  ~StunCheck();
  StunCheck(const StunCheck&) = delete;
  StunCheck& operator=(const StunCheck&) = delete;

  // The servers for a new peer connection: the first of the list that
  // answered the latest check, or all of them while none has. Never waits.
  std::vector<std::string> choice();

  // How many checks have ended.
  uint64_t checks();

 private:
  void startThread();  // under mu_
  void run();

  const std::vector<std::string> servers_;
  const Periods periods_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool running_ = false;
  bool threadFaultLogged_ = false;
  std::vector<bool> answered_;
  uint64_t checks_ = 0;
  std::thread thread_;
};

// One round: a binding request to each server at once (sent again halfway
// through), and whether a valid answer came within timeout, in list order.
std::vector<bool> checkStunServers(const std::vector<std::string>& servers, std::chrono::milliseconds timeout);

}  // namespace farlook::host
