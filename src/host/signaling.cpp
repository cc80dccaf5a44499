#include "host/signaling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/pin.h"
#include "common/signal_msg.h"
#include "host/dispatch.h"
#include "host/signaling_testing.h"
#include "host/signaling_url.h"
#include "host/ws_client.h"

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

// Public STUN servers, handed to every peer connection of one connection.
std::vector<std::string> iceServers() {
  return {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};
}

// A one-shot signal raised when the connection ends.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu);
      raised = true;
    }
    cv.notify_all();
  }
};

int64_t unixMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A ping every period until done; the first one period after the start.
// Ticks missed while a ping was being queued are not made up.
void keepAlive(Done& done, const SendSignal& sendSignal, milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lock(done.mu);
  for (;;) {
    if (done.cv.wait_until(lock, next, [&] { return done.raised; })) return;
    lock.unlock();
    SignalMsg ping;
    ping.Type = "ping";
    ping.T = unixMillis();
    sendSignal(ping);
    lock.lock();
    auto now = std::chrono::steady_clock::now();
    do next += period;
    while (next <= now);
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
  std::unique_ptr<WsClient> ws =
      WsClient::dial(*target.Value, proxy, milliseconds(dialTimeout.load()), milliseconds(deadLink.load()), error);
  if (!ws) {
    log::line("connect error: " + error + " (retrying...)");
    return;
  }
  log::line("Online as " + formatID(args.ID));

  // Encoding happens on the caller's thread; the queue takes the bytes.
  SendSignal sendSignal = [send = ws->sender()](const SignalMsg& msg) {
    send(encodeSignalMsg(msg));
  };
  Done done;
  std::thread pinger(keepAlive, std::ref(done), sendSignal, milliseconds(keepAlivePeriod.load()));
  // Ends the connection on every way out: done first, then the socket.
  struct Ending {
    Done& done;
    WsClient& ws;
    std::thread& pinger;
    ~Ending() {
      done.raise();
      ws.close();
      pinger.join();
    }
  } ending{done, *ws, pinger};

  const std::vector<std::string> ice = iceServers();
  std::string payload;
  while (ws->read(payload, error)) dispatchSignal(payload, handlers, ice, sendSignal);
  log::line("disconnected: " + error);
  handlers.connectionEnded();
}

void signalingLoop(const SessionArgs& args, SignalHandlers& handlers) {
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

void signalingLoopUntil(const SessionArgs& args, SignalHandlers& handlers,
                        const std::atomic<bool>& stop) {
  while (!stop) {
    runSession(args, handlers);
    std::this_thread::sleep_for(milliseconds(reconnectPause.load()));
  }
}

}  // namespace testing
}  // namespace farlook::host
