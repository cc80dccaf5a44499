#include "host/signaling/dispatch.h"

#include <optional>

#include "common/json/ice_servers.h"
#include "common/json/signal_msg.h"

namespace farlook::host {

void dispatchSignal(std::string_view payload, SignalHandlers& handlers, const std::vector<std::string>& iceServers,
                    const SendSignal& sendSignal) {
  std::optional<SignalMsg> msg = decodeSignalMsg(payload);
  if (!msg) return;  // undecodable: dropped without a trace
  if (msg->Type == "controller_joined") msg->IceServers = readIceServers(*msg);
  if (msg->Type == "controller_joined")
    handlers.controllerJoined(*msg, iceServers, sendSignal);
  else if (msg->Type == "answer")
    handlers.answer(*msg);
  else if (msg->Type == "ice")
    handlers.ice(*msg);
  else if (msg->Type == "controller_left")
    handlers.controllerLeft(*msg);
  else if (msg->Type == "input" && msg->Event)
    handlers.sessionInput(msg->SessionID, *msg->Event);
}

}  // namespace farlook::host
