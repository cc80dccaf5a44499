#pragma once
// The pure parts of dialing the signaling server: the registration URL, the
// ws/wss dial target, the proxy choice from the environment and the CONNECT
// request. No I/O here, so every rule can be tested on its own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farlook::host {

// A value or the text of the fault.
template <class T>
struct Result {
  std::optional<T> Value;
  std::string Error;
  bool ok() const { return Value.has_value(); }
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a raw query: pairs split at "&", each at its first "=",
// "+" as a blank, percent escapes decoded. Pairs that cannot be decoded or
// that hold ";" are dropped, empty ones skipped. Order is kept.
FormPairs parseForm(std::string_view rawQuery);

// Escapes one key or value for a query: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" in upper-case hex.
std::string queryEscape(std::string_view s);

// What the host announces when it registers.
struct Registration {
  std::string ID;
  std::string PINHash;  // hashPin(ID, PIN)
  std::string OS;
  std::string HostName;
};

// The raw query rebuilt: the six registration keys replace every earlier value
// of theirs, other keys keep theirs; keys in ascending byte order.
std::string registrationQuery(std::string_view rawQuery, const Registration& reg);

// The server URL with its query replaced by the registration query. The error
// is the URL parser's description of the fault.
Result<std::string> registrationURL(std::string_view serverURL, const Registration& reg);

// Where and how a ws or wss URL is dialed.
struct DialTarget {
  bool TLS = false;
  std::string Host;  // decoded, without IPv6 brackets: for DNS, SNI, verification
  bool HostIsIP = false;
  std::string Port;        // the URL's, else 80 / 443
  std::string HostPort;    // Host:Port, IPv6 in brackets: what a proxy is asked for
  std::string HostHeader;  // the URL's authority without user information
  std::string Target;      // path (or "/") and "?" and query
};

// Fails with "malformed ws or wss URL" for any other scheme (compared in lower
// case), for user information in the URL, and for a URL without a host.
Result<DialTarget> dialTarget(std::string_view url);

// The proxy variables as found in the environment; each upper-case name is
// preferred to its lower-case form when both are set.
struct ProxyEnv {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  static ProxyEnv fromEnvironment();
};

struct ProxyURL {
  std::string Scheme;  // lower case; only "http" is spoken
  std::string Host;    // without IPv6 brackets
  std::string Port;    // the URL's, else 80
  bool HasUserInfo = false;
  std::string User;      // decoded
  std::string Password;  // decoded
};

// Reads a proxy variable's value: a URL, or a bare host[:port] taken as http.
std::optional<ProxyURL> parseProxyURL(std::string_view value);

// The proxy to use for a dial target, if any: HTTPS_PROXY for wss, HTTP_PROXY
// for ws; none for localhost, loopback addresses and the NO_PROXY entries
// ("*", IP, IP/prefix, name or .name or *.name, each with an optional port).
std::optional<ProxyURL> proxyFor(const DialTarget& target, const ProxyEnv& env);

// The CONNECT request for a tunnel to hostPort, with Basic authorisation when
// the proxy URL carries user information.
std::string connectRequest(const ProxyURL& proxy, std::string_view hostPort);

}  // namespace farlook::host
