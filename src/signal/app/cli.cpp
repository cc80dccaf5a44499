#include "signal/app/cli.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/base/log.h"
#include "common/base/thread_name.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace farlook::signal {

namespace {

constexpr const char* kUsage =
    "Usage: farlook-signal [--listen HOST:PORT] [--web DIR] [--cert FILE --key FILE]\n"
    "                      [--turn URL --turn-secret FILE [--turn-ttl SECONDS]] [--redis URL]\n"
    "                      [--max-connections N]\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --web DIR           folder of the controller page (default: the built-in web folder)\n"
    "  --cert FILE         TLS certificate chain (PEM); serves https and wss with --key\n"
    "  --key FILE          TLS private key (PEM)\n"
    "  --turn URL          TURN server handed to both sides of a session, e.g.\n"
    "                      turn:turn.example.net:3478?transport=udp (may be repeated)\n"
    "  --turn-secret FILE  coturn's static-auth-secret, the file readable by its owner only\n"
    "  --turn-ttl SECONDS  lifetime of each TURN credential (default 3600)\n"
    "  --redis URL         redis://HOST:PORT: share hosts, lock-outs and sessions with\n"
    "                      the other nodes of that Redis (default: this node alone)\n"
    "  --max-connections N open connections this node takes in all (default 4096;\n"
    "                      64 per client address either way); needs N descriptors\n";

bool parseListen(const std::string& value, ServerConfig& cfg) {
  std::string host, port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return false;
  cfg.host = host;
  cfg.port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

CliResult parseCommandLine(const std::vector<std::string>& args) {
  ServerConfig cfg;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") return {std::nullopt, 0, kUsage};
    if (arg != "--listen" && arg != "--web" && arg != "--cert" && arg != "--key" && arg != "--turn" &&
        arg != "--turn-secret" && arg != "--turn-ttl" && arg != "--redis" && arg != "--max-connections")
      return {std::nullopt, 2, "unknown option " + arg + "\n" + kUsage};
    if (!hasValue) {
      if (i + 1 >= args.size()) return {std::nullopt, 2, "option " + arg + " needs a value\n" + kUsage};
      value = args[++i];
    }
    if (arg == "--listen") {
      if (!parseListen(value, cfg)) return {std::nullopt, 2, "bad --listen value " + value + " (HOST:PORT)\n"};
    } else if (arg == "--web") {
      cfg.webDir = value;
    } else if (arg == "--redis") {
      if (value.rfind("redis://", 0) != 0)
        return {std::nullopt, 2, "bad --redis value " + value + " (redis://HOST:PORT)\n"};
      cfg.redisURL = value;
    } else if (arg == "--turn") {
      if (value.rfind("turn:", 0) != 0 && value.rfind("turns:", 0) != 0)
        return {std::nullopt, 2, "bad --turn value " + value + " (turn:HOST:PORT?transport=udp)\n"};
      cfg.turn.urls.push_back(value);
    } else if (arg == "--turn-secret") {
      std::string error;
      if (!readTurnSecret(value, cfg.turn.secret, error)) return {std::nullopt, 2, error + "\n"};
    } else if (arg == "--turn-ttl") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 60 || n > 7 * 86400)
        return {std::nullopt, 2, "bad --turn-ttl value " + value + " (60 to 604800 seconds)\n"};
      cfg.turn.lifetime = std::chrono::seconds(n);
    } else if (arg == "--max-connections") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1000000)
        return {std::nullopt, 2, "bad --max-connections value " + value + " (1 to 1000000)\n"};
      cfg.maxConnections = static_cast<std::size_t>(n);
    } else if (arg == "--cert") {
      cfg.certFile = value;
    } else {
      cfg.keyFile = value;
    }
  }
  if (cfg.turn.urls.empty() != cfg.turn.secret.empty())
    return {std::nullopt, 2, "--turn and --turn-secret go together\n" + std::string(kUsage)};
  return {cfg, 0, {}};
}

int serverMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CliResult parsed = parseCommandLine(args);
  if (!parsed.config) {
    (parsed.status == 0 ? std::cout : std::cerr) << parsed.message << std::flush;
    return parsed.status;
  }
#ifndef _WIN32
  // Signals are taken by one waiting thread, which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Server server(*parsed.config);
  std::string error;
  if (!server.listen(error)) {
    std::cerr << "farlook-signal: " << error << "\n";
    return 1;
  }
  std::string url = server.url();
  std::cout << "farlook-signal listening on " << url << "/ (WebSocket " << (url.rfind("https", 0) == 0 ? "wss" : "ws")
            << url.substr(url.find(':')) << "/ws)" << std::endl;
  log::line("signal: listening on " + url);
#ifndef _WIN32
  // Joined before the server goes: should run() end for another reason, the
  // waiter is woken with a signal of its set and leaves the server alone.
  std::atomic<bool> ended{false};
  std::thread waiter([&server, &ended, set] {
    nameThisThread("signal-wait");
    int sig = 0;
    sigwait(&set, &sig);
    if (!ended) server.stop();
  });
#endif
  server.run();
#ifndef _WIN32
  ended = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // pending for it alone: it waits for the set
  waiter.join();
#endif
  log::line("signal: stopped");
  return 0;
}

}  // namespace farlook::signal
