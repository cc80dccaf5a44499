#include "host/desktop/monitors.h"

#include <memory>
#include <shared_mutex>
#include <thread>

#include "common/base/stoppable_sleep.h"
#include "common/json/json_escape.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

std::string monitorsMessage(const std::vector<platform::Monitor>& monitors) {
  std::string out = R"({"type":"monitors","monitors":[)";
  bool first = true;
  for (const platform::Monitor& m : monitors) {
    if (!first) out += ',';
    first = false;
    out += R"({"index":)" + std::to_string(m.Index) + R"(,"name":)";
    json::appendString(out, m.Name);
    out += R"(,"x":)" + std::to_string(m.Bounds.Min.X) + R"(,"y":)" + std::to_string(m.Bounds.Min.Y) + R"(,"width":)" +
           std::to_string(m.Bounds.Max.X - m.Bounds.Min.X) + R"(,"height":)" +
           std::to_string(m.Bounds.Max.Y - m.Bounds.Min.Y) + R"(,"primary":)" + (m.Primary ? "true" : "false") + '}';
  }
  out += "]}";
  return out;
}

bool sendMonitors(webrtc::DataChannel& channel, const std::string& message) {
  if (channel.readyState() != webrtc::ReadyState::Open || message.size() > channel.maxMessageSize()) return false;
  return channel.send(std::make_shared<const std::vector<uint8_t>>(message.begin(), message.end()));
}

size_t offerMonitors(Registry& registry, const std::string& message, bool changed) {
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  {
    std::shared_lock lock(registry.peersMu);
    for (const auto& [id, entry] : registry.peers) {
      if (!entry || !entry->CtrlDC || !entry->Session || !entry->Session->options().Monitors) continue;
      if (!entry->Session->maySee()) continue;
      // firstMonitorList is asked even on a change, so that it is not sent twice.
      if (!entry->Session->firstMonitorList() && !changed) continue;
      channels.push_back(entry->CtrlDC);
    }
  }
  size_t sent = 0;
  for (const auto& dc : channels)
    if (sendMonitors(*dc, message)) ++sent;
  return sent;
}

void watchMonitors(Registry& registry, platform::Desktop& desktop, std::chrono::milliseconds period,
                   std::stop_token stop) {
  std::vector<platform::Monitor> last = desktop.monitors();
  for (;;) {
    if (sleepForOrStopped(stop, period)) return;
    std::vector<platform::Monitor> now = desktop.monitors();
    // An empty answer is a display away for a moment, not a new layout.
    const bool changed = !now.empty() && now != last;
    if (changed) last = std::move(now);
    offerMonitors(registry, monitorsMessage(last), changed);
  }
}

}  // namespace farlook::host
