// libFuzzer target: the registration URL, the dial target and the proxy
// choice on any bytes. The input is split at NUL bytes into the server URL,
// the host name, HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/signaling/signaling_url.h"

using namespace farlook::host;

namespace {

bool queryByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '%' || c == '=' || c == '&';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  parts.emplace_back(in.substr(start));
  parts.resize(5);
  Registration reg{"123456789", std::string(64, 'f'), "linux", parts[1]};

  // The rebuilt query holds only escaped bytes, and reads back as sorted keys
  // with the six registration values set once each.
  std::string q = registrationQuery(parts[0], reg);
  for (char c : q)
    if (!queryByte(c)) std::abort();
  FormPairs pairs = parseForm(q);
  std::map<std::string, int> seen;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0 && pairs[i - 1].first > pairs[i].first) std::abort();
    ++seen[pairs[i].first];
  }
  for (const char* k : {"id", "mode", "name", "os", "pin", "role"})
    if (seen[k] != 1) std::abort();
  for (const auto& [k, v] : pairs)
    if (k == "name" && v != reg.HostName) std::abort();

  Result<std::string> url = registrationURL(parts[0], reg);
  if (!url.ok()) {
    if (url.Error.empty()) std::abort();
    return 0;
  }
  Result<DialTarget> target = dialTarget(*url.Value);
  if (!target.ok()) {
    if (target.Error != "malformed ws or wss URL") std::abort();
    return 0;
  }
  const DialTarget& t = *target.Value;
  if (t.Host.empty() || t.Port.empty() || t.Target.empty() || t.Target[0] != '/') std::abort();
  for (char c : t.HostHeader)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
  ProxyEnv env{parts[2], parts[3], parts[4]};
  auto proxy = proxyFor(t, env);
  if (proxy) {
    if (proxy->Host.empty() || proxy->Port.empty()) std::abort();
    std::string req = connectRequest(*proxy, t.HostPort);
    if (req.compare(0, 8, "CONNECT ") != 0 || req.size() < 4 || req.compare(req.size() - 4, 4, "\r\n\r\n") != 0) {
      std::abort();
    }
  }
  return 0;
}
