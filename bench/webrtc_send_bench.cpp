// What sending frames costs the host, against real controllers: headless
// Chromium in another process, 1 to 8 peers, 150 KB frames at 30 per second,
// sent the way the frame loop sends them (the same bytes to every open
// channel under the back-pressure limit).
//
// Counters, over each one-second iteration:
//   cpu_s_per_s      CPU of the whole host process (every thread) per second
//   ms_per_ctl_frame that CPU divided by the frames handed to the stack
//   tick_us          the frame thread's own CPU per tick (the walk and the
//                    sends), which must not grow with the number of peers
//   delivered        frames the controllers received, per second
//
// Needs Chromium (scripts/setup) and a loopback-only network namespace:
//   unshare -n -- sh -c 'ip link set lo up && build/ci/bench/webrtc_send_bench'
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "host/frames/frame_loop.h"
#include "host/controllers/sessions.h"
#include "platform/desktop.h"
#include "support/controller_relay.h"

namespace farlook::host {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Kind;

class NoDesktop final : public platform::Desktop {
 public:
  platform::ScreenSize screenSize() override { return {1280, 720}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t, int32_t) override {}
  void mouseEvent(uint32_t, int32_t) override {}
  void keybdEvent(uint8_t, uint32_t) override {}
  void sendInput(std::span<const platform::keybdInput>) override {}
};

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The test's signaling server, cut down to what opening sessions needs.
class Relay {
 public:
  Relay() : proc_(testsupport::controller(Kind::Chromium)), sessions_(registry_, desktop_) {}
  ~Relay() { testsupport::closeAllPeers(registry_); }

  bool open(int peers) {
    for (int i = 0; i < peers; ++i) {
      const std::string id = testsupport::uniqueID("send");
      ids_.push_back(id);
      sessions_.controllerJoined(testsupport::controllerEvent("controller_joined", id), {}, [this](const SignalMsg& m) {
        json::object o = json::parse(encodeSignalMsg(m)).as_object();
        o["gen"] = 0;
        proc_.write(json::serialize(o));
      });
    }
    return pump([&] { return static_cast<int>(pickTargets(registry_).size()) == peers; }, 30s);
  }
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return testsupport::pumpLines(proc_, pred, timeout, [this](const std::string& line) { handle(line); });
  }
  Registry& registry() { return registry_; }
  int64_t delivered() const { return delivered_; }

 private:
  void handle(const std::string& line) {
    auto v = testsupport::parseControllerLine(line);
    if (!v) return;
    const json::object& o = v->as_object();
    if (o.at("type").as_string() == "event") {
      const auto* label = o.if_contains("label");
      if (o.at("event").as_string() == "message" && label && label->is_string() && label->as_string() == "frames")
        ++delivered_;
      return;
    }
    auto msg = decodeSignalMsg(line);
    if (!msg) return;
    if (msg->Type == "answer") sessions_.answer(*msg);
    if (msg->Type == "ice") sessions_.ice(*msg);
  }

  testsupport::LineProcess& proc_;
  Registry registry_;
  NoDesktop desktop_;
  Sessions sessions_;
  std::vector<std::string> ids_;
  int64_t delivered_ = 0;
};

void BM_SendFramesToControllers(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  Relay relay;
  if (!relay.open(peers)) {
    state.SkipWithError("the sessions did not open (Chromium, loopback namespace?)");
    return;
  }
  // Incompressible bytes, as an encoded frame is.
  auto bytes = std::make_shared<std::vector<uint8_t>>(150 * 1024);
  uint32_t x = 12345;
  for (auto& b : *bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  const webrtc::SharedBytes frame = bytes;
  const auto interval = frameInterval(30);

  double cpu = 0, tickCPU = 0, wall = 0;
  int64_t handed = 0, ticks = 0;
  const int64_t delivered0 = relay.delivered();
  for (auto _ : state) {
    const double cpu0 = processCPU();
    const auto start = Clock::now();
    TickSchedule schedule(start, interval);
    while (Clock::now() - start < 1s) {
      std::this_thread::sleep_until(schedule.next(Clock::now()));
      const double t0 = threadCPU();
      for (const auto& target : pickTargets(relay.registry()))
        if (target.Channel->send(frame)) ++handed;
      tickCPU += threadCPU() - t0;
      ++ticks;
      // The controllers' reports are read between ticks, as a server would.
      relay.pump([] { return false; }, 1ms);
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += processCPU() - cpu0;
  }
  relay.pump([] { return false; }, 300ms);
  state.counters["cpu_s_per_s"] = cpu / wall;
  state.counters["ms_per_ctl_frame"] = handed ? cpu * 1000 / static_cast<double>(handed) : 0;
  state.counters["tick_us"] = ticks ? tickCPU * 1e6 / static_cast<double>(ticks) : 0;
  state.counters["delivered"] = static_cast<double>(relay.delivered() - delivered0) / wall;
}
BENCHMARK(BM_SendFramesToControllers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace farlook::host
