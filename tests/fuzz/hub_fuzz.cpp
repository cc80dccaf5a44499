// libFuzzer target: the signaling hub driven by any sequence of connections,
// messages, closes and oversized messages, with any bytes as queries and
// payloads. Besides not crashing, what reaches a peer must stay within its
// session: a host only gets messages stamped with sessions of its own ID, a
// controller only gets offers and candidates of its own session.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/pin.h"
#include "common/json/signal_msg.h"
#include "signal/hub/hub.h"

namespace {

using farlook::signal::Clock;
using farlook::signal::Hub;

struct FakePeer : farlook::signal::Peer {
  bool send(std::string text) override {
    if (closed) return false;
    sent.push_back(std::move(text));
    return sent.size() < 64;  // a small queue, so the full-queue paths run too
  }
  void close(uint16_t, std::string) override { closed = true; }
  std::vector<std::string> sent;
  bool closed = false;
};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string bytes(size_t max) {
    size_t len = std::min<size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

const char* const kIDs[] = {"111111111", "222222222"};
const char* const kPins[] = {"1234", "9999"};
const char* const kAddresses[] = {"127.0.0.1", "10.0.0.2", "2001:db8::1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  farlook::signal::HubLimits limits;
  limits.attempts.firstLockout = std::chrono::milliseconds(50);
  limits.controllerBurst = 8;
  limits.controllersPerHost = 4;
  Hub hub(limits);
  hub.setLogger([](std::string_view) {});
  Input in{data, size};
  Clock::time_point now{};

  struct Conn {
    std::shared_ptr<FakePeer> peer;
    bool host;
    std::string id;       // the ID it registered or asked for
    std::string session;  // controllers: the session it was given
    size_t checked = 0;
  };
  std::map<uint64_t, Conn> open;
  std::map<std::string, std::string> sessionID;  // session -> ID it joined

  auto check = [&](Conn& c) {
    for (; c.checked < c.peer->sent.size(); ++c.checked) {
      auto msg = farlook::decodeSignalMsg(c.peer->sent[c.checked]);
      if (!msg) continue;  // the hub's own "accepted" and "error" records
      if (c.host && (msg->Type == "answer" || msg->Type == "ice" || msg->Type == "input")) {
        auto it = sessionID.find(msg->SessionID);
        if (it == sessionID.end() || it->second != c.id) std::abort();  // another ID's session
      }
      if (!c.host && (msg->Type == "offer" || msg->Type == "ice") && msg->SessionID != c.session)
        std::abort();  // another controller's session
    }
  };

  for (int steps = 0; in.n && steps < 200; ++steps) {
    uint8_t op = in.byte();
    now += std::chrono::milliseconds(in.byte());
    auto pick = [&]() -> std::map<uint64_t, Conn>::iterator {
      if (open.empty()) return open.end();
      auto it = open.begin();
      std::advance(it, in.byte() % open.size());
      return it;
    };
    switch (op % 6) {
      case 0:
      case 1: {
        bool host = op % 6 == 0;
        std::string id = kIDs[in.byte() % 2];
        std::string query = std::string("role=") + (host ? "host" : "controller") + "&id=" + id +
                            "&pin=" + farlook::hashPin(id, kPins[in.byte() % 2]) + "&os=linux&name=n";
        auto peer = std::make_shared<FakePeer>();
        auto opened = hub.open(peer, query, kAddresses[in.byte() % 3], now);
        if (!opened.id) break;
        Conn c{peer, host, id, {}, 0};
        if (!host) {
          // The first record is "accepted" with the session id.
          auto pos = peer->sent.empty() ? std::string::npos : peer->sent[0].find("\"sessionId\":\"");
          if (pos == std::string::npos) std::abort();
          c.session = peer->sent[0].substr(pos + 13, 32);
          sessionID[c.session] = id;
          c.checked = 1;
        }
        open[opened.id] = std::move(c);
        break;
      }
      case 2: {
        // Any bytes as a query.
        auto peer = std::make_shared<FakePeer>();
        auto opened = hub.open(peer, in.bytes(200), kAddresses[0], now);
        if (opened.id) open[opened.id] = {peer, true, "?", {}, 0};
        break;
      }
      case 3: {
        auto it = pick();
        if (it == open.end()) break;
        std::string payload = in.bytes(255);
        uint8_t shape = in.byte();
        if (shape % 2 && !sessionID.empty()) {
          // A well-formed message naming some known session (often one that
          // is not the sender's), to reach the routing past the decoder.
          auto s = sessionID.begin();
          std::advance(s, in.byte() % sessionID.size());
          static const char* const kinds[] = {
              R"("type":"offer","sdp":{"type":"offer","sdp":"x"})",
              R"("type":"ice","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
              R"("type":"answer","sdp":{"type":"answer","sdp":"x"})",
              R"("type":"input","event":{"kind":"move","x":0.5})",
          };
          payload = "{" + std::string(kinds[(shape >> 1) % 4]) + ",\"sessionId\":\"" + s->first + "\"}";
        }
        // The controllers of other IDs, and what they had before the message.
        std::vector<std::pair<FakePeer*, size_t>> others;
        for (auto& [cid, c] : open)
          if (!c.host && c.id != it->second.id) others.emplace_back(c.peer.get(), c.peer->sent.size());
        hub.message(it->first, payload, now);
        if (it->second.host)
          for (auto [peer, count] : others)
            if (peer->sent.size() != count && !peer->closed) std::abort();  // a host reached another ID's controller
        break;
      }
      case 4: {
        auto it = pick();
        if (it == open.end()) break;
        hub.closed(it->first);
        check(it->second);
        open.erase(it);
        break;
      }
      case 5: {
        auto it = pick();
        if (it != open.end()) hub.oversized(it->first);
        break;
      }
    }
    for (auto& [cid, c] : open) check(c);
  }
  for (auto& [cid, c] : open) hub.closed(cid);
  return 0;
}
