// The envelope codec on the messages the host handles most: an answer with a
// typical SDP, an ICE candidate, an input event; and one mouse move through
// the reader, the path of every remote input event.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json/signal_msg.h"

namespace {

std::string sampleSDP() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  for (int i = 0; i < 8; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 192.168.1." + std::to_string(i) + " 5" +
           std::to_string(1000 + i) + " typ host generation 0 network-id 1\r\n";
  sdp +=
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
      "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
      "01:23:45:67:89:AB:CD:EF\r\na=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  return sdp;
}

farlook::SignalMsg answer() {
  farlook::SignalMsg m;
  m.Type = "answer";
  m.SessionID = "9f86d081884c7d659a2feaa0c55ad015";
  m.SDP = farlook::SessionDescription{"answer", sampleSDP()};
  return m;
}

void BM_DecodeAnswer(benchmark::State& state) {
  std::string payload = farlook::encodeSignalMsg(answer());
  for (auto _ : state) benchmark::DoNotOptimize(farlook::decodeSignalMsg(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeAnswer);

void BM_EncodeOffer(benchmark::State& state) {
  farlook::SignalMsg m = answer();
  m.Type = "offer";
  m.SDP->Type = "offer";
  size_t n = 0;
  for (auto _ : state) {
    std::string s = farlook::encodeSignalMsg(m);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeOffer);

void BM_EncodeIce(benchmark::State& state) {
  farlook::SignalMsg m;
  m.Type = "ice";
  m.SessionID = "9f86d081884c7d659a2feaa0c55ad015";
  m.Candidate = farlook::IceCandidate{"candidate:1 1 UDP 2015363327 192.168.1.20 43817 typ host", "0", 0, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(farlook::encodeSignalMsg(m));
}
BENCHMARK(BM_EncodeIce);

void BM_DecodeMouseMove(benchmark::State& state) {
  std::string payload = R"({"type":"input","event":{"kind":"mousemove","x":0.4183,"y":0.7731}})";
  for (auto _ : state) benchmark::DoNotOptimize(farlook::decodeSignalMsg(payload));
}
BENCHMARK(BM_DecodeMouseMove);

}  // namespace
