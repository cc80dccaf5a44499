// What the WebRTC wrapper costs the host's own threads: the frame loop's
// per-controller queries (under the registry's read lock), and the making and
// closing of one controller's peer connection on the signaling task.
// No peer is involved: nothing here leaves the machine.
#include <benchmark/benchmark.h>

#include "webrtc/peer_connection.h"

namespace farlook::webrtc {
namespace {

DataChannelInit framesInit() {
  DataChannelInit init;
  init.Ordered = false;
  init.MaxRetransmits = 0;
  return init;
}

// readyState and bufferedAmount, as the frame loop asks them on every tick.
void BM_FramesChannelQueries(benchmark::State& state) {
  auto pc = createPeerConnection({});
  if (!pc) {
    state.SkipWithError("the stack refused");
    return;
  }
  auto frames = pc->createDataChannel("frames", framesInit());
  for (auto _ : state) {
    benchmark::DoNotOptimize(frames->readyState());
    benchmark::DoNotOptimize(frames->bufferedAmount());
  }
  pc->close();
}
BENCHMARK(BM_FramesChannelQueries);

// One "controller_joined" as far as the stack goes (connection, two channels,
// offer, local description) and its close.
void BM_PeerConnectionMadeAndClosed(benchmark::State& state) {
  for (auto _ : state) {
    auto pc = createPeerConnection({});
    if (!pc) {
      state.SkipWithError("the stack refused");
      return;
    }
    pc->createDataChannel("control", {});
    pc->createDataChannel("frames", framesInit());
    auto offer = pc->createOffer();
    if (!offer || !pc->setLocalDescription(*offer)) {
      state.SkipWithError("offer failed");
      return;
    }
    pc->close();
  }
}
BENCHMARK(BM_PeerConnectionMadeAndClosed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace farlook::webrtc
