#include "host/desktop/clipboard_bridge.h"

#include <shared_mutex>

#include "common/json/json_escape.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {
std::optional<std::string> clipboardTextOf(const SignalMsg& msg) {
  if (msg.Type != "clipboard" || !msg.Text || !msg.Text->isString()) return std::nullopt;
  if (msg.Text->text.size() > platform::kClipboardLimit) return std::nullopt;
  return msg.Text->text;
}

std::optional<std::string> parseClipboardMessage(std::string_view payload) {
  // The text may be escaped six bytes to one; anything longer cannot fit.
  if (payload.size() > platform::kClipboardLimit * 6 + 4096) return std::nullopt;
  const std::optional<SignalMsg> msg = decodeSignalMsg(payload);
  if (!msg) return std::nullopt;
  return clipboardTextOf(*msg);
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
      if (!entry->Session->mayControl()) continue;  // a watcher's clipboard goes nowhere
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

ClipboardBridge::ClipboardBridge(Registry& registry, std::shared_ptr<platform::Clipboard> clipboard)
    : clipboard_(std::move(clipboard)) {
  if (clipboard_) clipboard_->onChange([&registry](const std::string& text) { offerClipboard(registry, text); });
}

// The clipboard may outlive the bridge (the platform's is the process's);
// the registry it was told of may not.
ClipboardBridge::~ClipboardBridge() {
  if (clipboard_) clipboard_->onChange({});
}

ClipboardSink ClipboardBridge::sink() const {
  if (!clipboard_) return {};
  return [clipboard = clipboard_](std::string text) { clipboard->setText(std::move(text)); };
}

void ClipboardBridge::controllerMessage(std::string_view payload) const {
  if (!clipboard_) return;
  if (auto text = parseClipboardMessage(payload)) clipboard_->setText(std::move(*text));
}

}  // namespace farlook::host
