#include "host/signaling/signaling.h"

#include <chrono>
#include <stop_token>
#include <system_error>
#include <vector>

#include "common/base/log.h"
#include "common/base/stoppable_sleep.h"
#include "common/text/pin.h"
#include "common/json/signal_msg.h"
#include "host/signaling/dispatch.h"
#include "host/signaling/signaling_url.h"
#include "host/signaling/stun_check.h"
#include "host/signaling/ws_client.h"

namespace farlook::host {
namespace {

using std::chrono::milliseconds;

int64_t unixMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A handler that needs a thread the process cannot make (at its thread
// limit) loses only its message: the connection goes on, and the fault is
// logged once per connection.
void dispatchOrDrop(const std::string& payload, SignalHandlers& handlers, const std::vector<std::string>& ice,
                    const SendSignal& sendSignal, bool& logged) {
  try {
    dispatchSignal(payload, handlers, ice, sendSignal);
  } catch (const std::system_error& e) {
    if (!logged) log::line(std::string("signaling: a message was dropped, no thread for it: ") + e.what());
    logged = true;
  }
}

}  // namespace

// Each session is given one that answered the host's own check
// (stun_check.h), or both while neither has.
std::vector<std::string> publicStunServers() {
  return {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};
}

void runSession(const SessionArgs& args, SignalHandlers& handlers, const SignalingTimings& timings,
                std::stop_token stop, StunCheck* stun) {
  Registration reg{args.ID, hashPin(args.ID, args.PIN), args.OS, args.HostName};
  Result<std::string> url = registrationURL(args.ServerURL, reg);
  if (!url.ok()) {
    log::line("invalid server URL: " + url.Error);
    return;
  }
  Result<DialTarget> target = dialTarget(*url.Value);
  if (!target.ok()) {
    log::line("connect error: " + target.Error + " (retrying...)");
    return;
  }
  std::optional<ProxyURL> proxy = proxyFor(*target.Value, ProxyEnv::fromEnvironment());
  std::string error;
  std::unique_ptr<WsClient> ws = WsClient::dial(*target.Value, proxy, timings.DialTimeout, timings.DeadLink, error,
                                                stop);
  if (!ws) {
    if (stop.stop_requested()) return;  // the host's own stop, not a fault
    log::line("connect error: " + error + " (retrying...)");
    return;
  }
  log::line("Online as " + formatID(args.ID));

  // Encoding happens on the caller's thread; the queue takes the bytes.
  SendSignal sendSignal = [send = ws->sender()](const SignalMsg& msg) { send(encodeSignalMsg(msg)); };
  // The keep-alive is a timer of the connection: a ping every period, the
  // first one period after the start; it ends with the socket.
  ws->every(timings.KeepAlive, [sendSignal] {
    SignalMsg ping;
    ping.Type = "ping";
    ping.T = unixMillis();
    sendSignal(ping);
  });
  // Ends the connection on every way out: the keep-alive with the socket.
  struct Ending {
    WsClient& ws;
    ~Ending() { ws.close(); }
  } ending{*ws};
  // A stop request ends the read below as a lost connection would.
  std::stop_callback closeOnStop(stop, [&ws = *ws] { ws.close(); });

  const std::vector<std::string> ice = publicStunServers();
  std::string payload;
  bool threadFaultLogged = false;
  while (ws->read(payload, error)) {
    dispatchOrDrop(payload, handlers, stun != nullptr ? stun->choice() : ice, sendSignal, threadFaultLogged);
  }
  // The host's own stop is not a lost connection: nothing to say or undo.
  if (stop.stop_requested()) return;
  log::line("disconnected: " + error);
  handlers.connectionEnded();
}

void signalingLoop(const SessionArgs& args, SignalHandlers& handlers, std::stop_token stop,
                   const SignalingTimings& timings, StunCheck* stun) {
  while (!stop.stop_requested()) {
    runSession(args, handlers, timings, stop, stun);
    if (sleepForOrStopped(stop, timings.Pause)) return;
  }
}

}  // namespace farlook::host
