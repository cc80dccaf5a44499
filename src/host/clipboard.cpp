#include "host/clipboard.h"

#include <boost/json.hpp>

#include <atomic>
#include <shared_mutex>

#include "common/json_escape.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {
namespace {

std::atomic<std::shared_ptr<platform::Clipboard>> bridged;

}  // namespace

std::optional<std::string> parseClipboardMessage(std::string_view payload) {
  namespace json = boost::json;
  // The text may be escaped six bytes to one; anything longer cannot fit.
  if (payload.size() > platform::kClipboardLimit * 6 + 4096) return std::nullopt;
  json::error_code ec;
  const json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& msg = v.get_object();
  const json::value* type = msg.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "clipboard") return std::nullopt;
  const json::value* text = msg.if_contains("text");
  if (text == nullptr || !text->is_string() || text->get_string().size() > platform::kClipboardLimit)
    return std::nullopt;
  return std::string(text->get_string());
}

std::string clipboardMessage(const std::string& text) {
  std::string out = R"({"type":"clipboard","text":)";
  json::appendString(out, text);
  out += '}';
  return out;
}

size_t offerClipboard(Registry& registry, const std::string& text) {
  if (text.size() > platform::kClipboardLimit) return 0;
  const std::string msg = clipboardMessage(text);
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(msg.begin(), msg.end());
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  {
    std::shared_lock lock(registry.peersMu);
    for (const auto& [id, entry] : registry.peers) {
      if (!entry || !entry->CtrlDC || !entry->Session || !entry->Session->options().Clipboard) continue;
      channels.push_back(entry->CtrlDC);
    }
  }
  size_t sent = 0;
  for (const auto& dc : channels) {
    if (dc->readyState() != webrtc::ReadyState::Open || bytes->size() > dc->maxMessageSize()) continue;
    if (dc->send(bytes)) ++sent;
  }
  return sent;
}

void bridgeClipboard(Registry& registry, std::shared_ptr<platform::Clipboard> clipboard) {
  if (!clipboard) return;
  clipboard->onChange([&registry](const std::string& text) { offerClipboard(registry, text); });
  bridged.store(std::move(clipboard));
}

void controllerClipboard(std::string_view payload) {
  const auto clipboard = bridged.load();
  if (!clipboard) return;
  if (auto text = parseClipboardMessage(payload)) clipboard->setText(std::move(*text));
}

}  // namespace farlook::host
