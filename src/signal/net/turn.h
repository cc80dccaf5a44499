#pragma once
// Short-lived TURN credentials in the REST form that coturn checks with
// use-auth-secret: username "EXPIRY:tag", password base64(HMAC-SHA1(secret,
// username)). The relay and this server share only the secret.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace farlook::signal {

struct TurnConfig {
  std::vector<std::string> urls;  // "turn:HOST:PORT?transport=udp"; empty: no TURN
  std::string secret;
  std::chrono::seconds lifetime{3600};
  bool enabled() const { return !urls.empty() && !secret.empty(); }
};

struct TurnCredential {
  std::string username;
  std::string password;
};

// expiry: seconds since the Unix epoch after which the relay refuses it.
TurnCredential turnCredential(std::string_view secret, int64_t expiry, std::string_view tag);

// The "iceServers" array (JSON text) of one session, valid for cfg.lifetime
// from now; empty when TURN is off.
std::string turnIceServersJSON(const TurnConfig& cfg, std::string_view tag,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Reads the shared secret from a file that only its owner may read or write
// (like an SSH key): false with error filled in otherwise. One trailing line
// break is dropped.
bool readTurnSecret(const std::string& path, std::string& secret, std::string& error);

}  // namespace farlook::signal
