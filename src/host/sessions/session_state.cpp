#include "host/sessions/session_state.h"

#include <utility>

namespace farlook::host {

std::optional<FrameOptions> frameOptionsOf(const SignalMsg& msg) {
  if (msg.Type != "frame_options") return std::nullopt;
  FrameOptions out;
  if (!msg.Options || msg.Options->isNull()) return out;
  if (!msg.Options->isObject()) return std::nullopt;
  const std::pair<const char*, bool FrameOptions::*> members[] = {
      {"changesonly", &FrameOptions::ChangesOnly}, {"cursor", &FrameOptions::Cursor},
      {"clipboard", &FrameOptions::Clipboard},     {"files", &FrameOptions::Files},
      {"viewonly", &FrameOptions::ViewOnly},       {"adaptive", &FrameOptions::Adaptive},
      {"monitors", &FrameOptions::Monitors},
  };
  for (const auto& [name, member] : members) {
    const json::Value* flag = msg.Options->find(name);
    if (flag == nullptr || flag->isNull()) continue;
    if (!flag->isBool()) return std::nullopt;
    out.*member = flag->flag;
  }
  if (const json::Value* video = msg.Options->find("video"); video != nullptr && !video->isNull()) {
    if (video->kind != json::Value::Kind::Array) return std::nullopt;
    for (const json::Value& name : video->items)
      if (name.isString()) out.Video.push_back(name.text);
  }
  const std::pair<const char*, int64_t FrameOptions::*> numbers[] = {
      {"monitor", &FrameOptions::Monitor},
      {"max_width", &FrameOptions::MaxWidth},
      {"quality", &FrameOptions::Quality},
      {"fps", &FrameOptions::FPS},
  };
  for (const auto& [name, member] : numbers) {
    const json::Value* number = msg.Options->find(name);
    if (number == nullptr || number->isNull()) continue;
    if (number->kind != json::Value::Kind::Integer || number->integer < 0) return std::nullopt;
    out.*member = number->integer;
  }
  return out;
}

std::optional<FrameOptions> parseFrameOptions(std::string_view payload) {
  const std::optional<SignalMsg> msg = decodeSignalMsg(payload);
  if (!msg) return std::nullopt;
  return frameOptionsOf(*msg);
}

}  // namespace farlook::host
