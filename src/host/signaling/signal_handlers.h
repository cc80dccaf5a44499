#pragma once
// What the signaling read loop dispatches to. The controller sessions and
// input injection implement it; tests record the calls.
#include <functional>
#include <string>
#include <vector>

#include "common/json/signal_msg.h"

namespace farlook::host {

// Queues one message on the signaling connection it was made for; never
// blocks on the network and stays safe to call after that connection ended.
using SendSignal = std::function<void(const SignalMsg&)>;

class SignalHandlers {
 public:
  virtual ~SignalHandlers() = default;
  virtual void controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                                const SendSignal& sendSignal) = 0;
  virtual void answer(const SignalMsg& msg) = 0;
  virtual void ice(const SignalMsg& msg) = 0;
  virtual void controllerLeft(const SignalMsg& msg) = 0;
  virtual void input(const InputEvent& event) = 0;
  // The signaling connection has ended: its "input" road lets go of what it
  // holds down.
  virtual void connectionEnded() {}
  // "input" through the server, stamped with the controller's session id.
  virtual void sessionInput(const std::string& sessionID, const InputEvent& event) {
    (void)sessionID;
    input(event);
  }
};

}  // namespace farlook::host
