#include "host/session_state.h"

#include <boost/json.hpp>

#include <utility>

namespace farlook::host {

std::optional<FrameOptions> parseFrameOptions(std::string_view payload) {
  namespace json = boost::json;
  json::error_code ec;
  const json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& msg = v.get_object();
  const json::value* type = msg.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "frame_options") return std::nullopt;

  FrameOptions out;
  const json::value* options = msg.if_contains("options");
  if (options == nullptr || options->is_null()) return out;
  if (!options->is_object()) return std::nullopt;
  const json::object& o = options->get_object();
  const std::pair<const char*, bool FrameOptions::*> members[] = {
      {"changesOnly", &FrameOptions::ChangesOnly},
      {"cursor", &FrameOptions::Cursor},
      {"clipboard", &FrameOptions::Clipboard},
  };
  for (const auto& [name, member] : members) {
    const json::value* flag = o.if_contains(name);
    if (flag == nullptr) continue;
    if (!flag->is_bool()) return std::nullopt;
    out.*member = flag->get_bool();
  }
  return out;
}

}  // namespace farlook::host
