#include "host/signaling/signaling_url.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "common/text/text.h"

namespace farlook::host {
namespace {

constexpr char kMalformed[] = "malformed ws or wss URL";

// Query unescaping: "+" is a blank, "%" must start two hex digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string trimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// An address in 16-byte form, IPv4 as ::ffff:a.b.c.d.
struct IP {
  std::array<unsigned char, 16> Bytes{};
  bool V4 = false;
};

std::optional<IP> parseIP(std::string_view s) {
  IP ip;
  if (auto v4 = boost::urls::parse_ipv4_address(s)) {
    auto b = v4->to_bytes();
    ip.Bytes[10] = ip.Bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.Bytes[12 + i] = b[i];
    ip.V4 = true;
    return ip;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(s)) {
    auto b = v6->to_bytes();
    for (int i = 0; i < 16; ++i) ip.Bytes[i] = b[i];
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.V4 = std::equal(mapped, mapped + 12, ip.Bytes.begin());
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.V4) return ip.Bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.Bytes[i] != 0) return false;
  return ip.Bytes[15] == 1;
}

// host:port as the usual network address syntax splits it; nullopt when the
// text is not of that form.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(s.substr(i + 1)));
}

std::optional<std::pair<IP, int>> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  if (n > (ip->V4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*ip, ip->V4 ? n + 96 : n);
}

bool prefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.V4 && !ip.V4) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net.Bytes[i] & mask) != (ip.Bytes[i] & mask)) return false;
  }
  return true;
}

// Whether a NO_PROXY list exempts host (lower case, without brackets) on port.
bool exempted(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IP> ip = parseIP(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string p = asciiLower(trimSpaces(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCIDR(p)) {
      if (ip && prefixMatch(cidr->first, cidr->second, *ip)) return true;
      continue;
    }
    std::string phost = p, pport;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue;
      phost = hp->first;
      pport = hp->second;
    }
    if (auto pip = parseIP(phost)) {
      if (ip && pip->Bytes == ip->Bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" and ".example.com" match the subdomains only,
    // "example.com" the name itself as well.
    if (phost.size() >= 2 && phost[0] == '*' && phost[1] == '.') phost.erase(0, 1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost.insert(phost.begin(), '.');
    }
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if (suffix || (matchHost && host == std::string_view(phost).substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

bool badHostByte(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' || c == '\\' ||
         c == ':';
}

// An RFC 3986 reference, refusing what the parser lets through after an
// authority when a port is followed by anything but "/", "?", "#" or the end
// ("ws://h:8x/" would otherwise read as port 8 and path "x/").
Result<boost::urls::url_view> parseURL(std::string_view s) {
  auto parsed = boost::urls::parse_uri_reference(s);
  if (!parsed) return {std::nullopt, parsed.error().message()};
  std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path[0] != '/') {
    return {std::nullopt, "invalid port after host"};
  }
  return {*parsed, {}};
}

}  // namespace

FormPairs parseForm(std::string_view query) {
  FormPairs out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = queryUnescape(rawKey);
    if (!key) continue;
    auto value = queryUnescape(rawValue);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string registrationQuery(std::string_view rawQuery, const Registration& reg) {
  // std::map orders std::string keys by unsigned byte value.
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [k, v] : parseForm(rawQuery)) values[k].push_back(std::move(v));
  values["role"] = {"host"};
  values["id"] = {reg.ID};
  values["pin"] = {reg.PINHash};
  values["os"] = {reg.OS};
  values["name"] = {reg.HostName};
  values["mode"] = {"frames"};
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string key = queryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

Result<std::string> registrationURL(std::string_view serverURL, const Registration& reg) {
  const std::string quoted = "parse \"" + std::string(serverURL) + "\": ";
  // The query is replaced whole, so the URL parser never judges it: a pair
  // that cannot be decoded is dropped by the form decoding instead of
  // failing the URL. Only control characters stay faults anywhere.
  for (char c : serverURL) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return {std::nullopt, quoted + "invalid control character in URL"};
    }
  }
  const size_t hash = serverURL.find('#');
  const size_t question = serverURL.substr(0, hash).find('?');
  std::string_view raw;
  std::string rest(serverURL);
  if (question != std::string_view::npos) {
    const size_t end = hash == std::string_view::npos ? serverURL.size() : hash;
    raw = serverURL.substr(question + 1, end - question - 1);
    rest = std::string(serverURL.substr(0, question)) +
           std::string(hash == std::string_view::npos ? std::string_view{} : serverURL.substr(hash));
  }
  auto parsed = parseURL(rest);
  if (!parsed.ok()) return {std::nullopt, quoted + parsed.Error};
  boost::urls::url u(*parsed.Value);
  u.set_encoded_query(registrationQuery(raw, reg));
  return {std::string(u.buffer()), {}};
}

Result<DialTarget> dialTarget(std::string_view url) {
  auto parsed = parseURL(url);
  if (!parsed.ok()) return {std::nullopt, kMalformed};
  const auto& u = *parsed.Value;
  DialTarget t;
  std::string scheme = asciiLower(u.scheme());
  if (scheme == "ws")
    t.TLS = false;
  else if (scheme == "wss")
    t.TLS = true;
  else
    return {std::nullopt, kMalformed};
  if (!u.has_authority() || u.has_userinfo()) return {std::nullopt, kMalformed};
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.Host = u.host_address();
      t.HostIsIP = true;
      break;
    case boost::urls::host_type::name:
      t.Host = u.host_address();
      for (char c : t.Host)
        if (badHostByte(static_cast<unsigned char>(c))) return {std::nullopt, kMalformed};
      break;
    default:
      return {std::nullopt, kMalformed};
  }
  if (t.Host.empty()) return {std::nullopt, kMalformed};
  bool v6 = u.host_type() == boost::urls::host_type::ipv6;
  std::string bracketed = v6 ? "[" + t.Host + "]" : t.Host;
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  t.Port = port.empty() ? (t.TLS ? "443" : "80") : port;
  t.HostPort = bracketed + ":" + t.Port;
  t.HostHeader = port.empty() ? bracketed : bracketed + ":" + port;
  std::string path(u.encoded_path());
  t.Target = path.empty() ? "/" : path;
  if (u.has_query()) {
    t.Target.push_back('?');
    t.Target += u.encoded_query();
  }
  return {std::move(t), {}};
}

ProxyEnv ProxyEnv::fromEnvironment() {
  auto any = [](const char* upper, const char* lowerName) {
    const char* v = std::getenv(upper);
    if (v && *v) return std::string(v);
    v = std::getenv(lowerName);
    return std::string(v ? v : "");
  };
  ProxyEnv e;
  e.HTTPProxy = any("HTTP_PROXY", "http_proxy");
  e.HTTPSProxy = any("HTTPS_PROXY", "https_proxy");
  e.NoProxy = any("NO_PROXY", "no_proxy");
  return e;
}

std::optional<ProxyURL> parseProxyURL(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(value);
  std::string withScheme;
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    // A bare "host:port" is taken as an http proxy.
    withScheme = "http://" + std::string(value);
    auto again = boost::urls::parse_uri_reference(withScheme);
    if (again)
      parsed = again;
    else if (!parsed)
      return std::nullopt;
  }
  const auto& u = *parsed;
  ProxyURL p;
  p.Scheme = asciiLower(u.scheme());
  p.Host = u.host_address();
  if (p.Host.empty()) return std::nullopt;
  p.Port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  p.HasUserInfo = u.has_userinfo();
  if (p.HasUserInfo) {
    p.User = u.user();
    p.Password = u.password();
  }
  return p;
}

std::optional<ProxyURL> proxyFor(const DialTarget& target, const ProxyEnv& env) {
  auto proxy = parseProxyURL(target.TLS ? env.HTTPSProxy : env.HTTPProxy);
  if (!proxy) return std::nullopt;
  std::string host = asciiLower(target.Host);
  // A proxy elsewhere cannot reach this machine's own loopback.
  if (host == "localhost") return std::nullopt;
  if (auto ip = parseIP(host); ip && isLoopback(*ip)) return std::nullopt;
  if (exempted(env.NoProxy, host, target.Port)) return std::nullopt;
  return proxy;
}

std::string connectRequest(const ProxyURL& proxy, std::string_view hostPort) {
  std::string req = "CONNECT ";
  req += hostPort;
  req += " HTTP/1.1\r\nHost: ";
  req += hostPort;
  req += "\r\n";
  if (proxy.HasUserInfo) {
    std::string cred = proxy.User + ":" + proxy.Password;
    std::string b64(4 * ((cred.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(cred.data()), static_cast<int>(cred.size()));
    b64.resize(static_cast<size_t>(n));
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  req += "\r\n";
  return req;
}

}  // namespace farlook::host
