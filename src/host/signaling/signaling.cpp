#include "host/signaling/signaling.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/text/pin.h"
#include "common/json/signal_msg.h"
#include "host/signaling/dispatch.h"
#include "host/signaling/signaling_testing.h"
#include "host/signaling/signaling_url.h"
#include "host/signaling/stun_check.h"
#include "host/signaling/ws_client.h"

namespace farlook::host {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kKeepAlivePeriod = std::chrono::seconds(20);
constexpr milliseconds kReconnectPause = std::chrono::seconds(3);
constexpr milliseconds kDialTimeout = std::chrono::seconds(45);
// Silence after which the connection counts as lost; a WebSocket ping goes
// out halfway through, so a live server always answers in time.
constexpr milliseconds kDeadLink = std::chrono::seconds(40);

// Only tests change these (signaling_testing.h).
std::atomic<milliseconds::rep> keepAlivePeriod{kKeepAlivePeriod.count()};
std::atomic<milliseconds::rep> reconnectPause{kReconnectPause.count()};
std::atomic<milliseconds::rep> dialTimeout{kDialTimeout.count()};
std::atomic<milliseconds::rep> deadLink{kDeadLink.count()};

// Public STUN servers. Each session is given one that answered the host's
// own check (stun_check.h), or both while neither has.
std::vector<std::string> iceServers() { return {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"}; }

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

void runSession(const SessionArgs& args, SignalHandlers& handlers) {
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
  std::unique_ptr<WsClient> ws = WsClient::dial(*target.Value, proxy, milliseconds(dialTimeout.load()),
                                                milliseconds(deadLink.load()), error);
  if (!ws) {
    log::line("connect error: " + error + " (retrying...)");
    return;
  }
  log::line("Online as " + formatID(args.ID));

  // Encoding happens on the caller's thread; the queue takes the bytes.
  SendSignal sendSignal = [send = ws->sender()](const SignalMsg& msg) { send(encodeSignalMsg(msg)); };
  // The keep-alive is a timer of the connection: a ping every period, the
  // first one period after the start; it ends with the socket.
  ws->every(milliseconds(keepAlivePeriod.load()), [sendSignal] {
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

  const std::vector<std::string> ice = iceServers();
  std::string payload;
  bool threadFaultLogged = false;
  while (ws->read(payload, error)) {
    dispatchOrDrop(payload, handlers, stunServersFor(ice), sendSignal, threadFaultLogged);
  }
  log::line("disconnected: " + error);
  handlers.connectionEnded();
}

void signalingLoop(const SessionArgs& args, SignalHandlers& handlers) {
  startStunCheck(iceServers());
  for (;;) {
    runSession(args, handlers);
    std::this_thread::sleep_for(milliseconds(reconnectPause.load()));
  }
}

namespace testing {

Periods defaultPeriods() { return {kKeepAlivePeriod, kReconnectPause, kDialTimeout, kDeadLink}; }

void setPeriods(const Periods& periods) {
  keepAlivePeriod = periods.KeepAlive.count();
  reconnectPause = periods.Pause.count();
  dialTimeout = periods.DialTimeout.count();
  deadLink = periods.DeadLink.count();
}

void signalingLoopUntil(const SessionArgs& args, SignalHandlers& handlers, const std::atomic<bool>& stop) {
  while (!stop) {
    runSession(args, handlers);
    std::this_thread::sleep_for(milliseconds(reconnectPause.load()));
  }
}

}  // namespace testing
}  // namespace farlook::host
