#include "common/json/ice_servers.h"

#include "common/json/json_value.h"
#include "common/json/signal_msg.h"

namespace farlook {

namespace {
constexpr std::size_t kMaxServers = 4;
constexpr std::size_t kMaxURLs = 4;
constexpr std::size_t kMaxTextBytes = 512;

bool shortString(const json::Value* v, std::string& out) {
  if (!v || !v->isString() || v->text.size() > kMaxTextBytes) return false;
  out = v->text;
  return true;
}
}  // namespace

std::vector<IceServer> readIceServers(const SignalMsg& msg) {
  std::vector<IceServer> out;
  const std::optional<json::Value>& list = msg.IceServerList;
  if (!list || list->kind != json::Value::Kind::Array) return out;
  for (const json::Value& entry : list->items) {
    if (out.size() >= kMaxServers) break;
    if (!entry.isObject()) continue;
    IceServer s;
    const json::Value* urls = entry.find("urls");
    std::string one;
    if (shortString(urls, one)) {
      s.URLs.push_back(std::move(one));
    } else if (urls && urls->kind == json::Value::Kind::Array) {
      for (const json::Value& u : urls->items)
        if (s.URLs.size() < kMaxURLs && shortString(&u, one)) s.URLs.push_back(std::move(one));
    }
    if (s.URLs.empty()) continue;
    const json::Value* username = entry.find("username");
    if (username && !shortString(username, s.Username)) continue;
    const json::Value* credential = entry.find("credential");
    if (credential && !shortString(credential, s.Credential)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<IceServer> readIceServers(std::string_view payload) {
  std::optional<SignalMsg> msg = decodeSignalMsg(payload);
  return msg ? readIceServers(*msg) : std::vector<IceServer>{};
}

}  // namespace farlook
