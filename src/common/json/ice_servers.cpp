#include "common/json/ice_servers.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace farlook {

namespace {
constexpr std::size_t kMaxServers = 4;
constexpr std::size_t kMaxURLs = 4;
constexpr std::size_t kMaxTextBytes = 512;

bool shortString(const boost::json::value* v, std::string& out) {
  if (!v || !v->is_string() || v->get_string().size() > kMaxTextBytes) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}
}  // namespace

std::vector<IceServer> readIceServers(std::string_view payload) {
  std::vector<IceServer> out;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(payload, ec);
  if (ec || !doc.is_object()) return out;
  const boost::json::value* list = doc.get_object().if_contains("iceServers");
  if (!list || !list->is_array()) return out;
  for (const auto& entry : list->get_array()) {
    if (out.size() >= kMaxServers) break;
    if (!entry.is_object()) continue;
    const auto& obj = entry.get_object();
    IceServer s;
    const boost::json::value* urls = obj.if_contains("urls");
    std::string one;
    if (shortString(urls, one)) {
      s.URLs.push_back(std::move(one));
    } else if (urls && urls->is_array()) {
      for (const auto& u : urls->get_array())
        if (s.URLs.size() < kMaxURLs && shortString(&u, one)) s.URLs.push_back(std::move(one));
    }
    if (s.URLs.empty()) continue;
    if (obj.contains("username") && !shortString(obj.if_contains("username"), s.Username)) continue;
    if (obj.contains("credential") && !shortString(obj.if_contains("credential"), s.Credential)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace farlook
