#include "signal/hub/hub.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/json_escape.h"
#include "common/base/log.h"
#include "common/json/signal_msg.h"

namespace farlook::signal {

namespace {

constexpr std::size_t kMaxIDBytes = 128;
constexpr std::size_t kMaxInfoBytes = 256;

// {"type":"error","reason":...[,"retryAfter":seconds]}
std::string errorJSON(std::string_view reason, Clock::duration retry = {}) {
  std::string out = R"({"type":"error","reason":)";
  json::appendString(out, reason);
  if (retry > Clock::duration::zero()) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(retry).count();
    out += R"(,"retryAfter":)" + std::to_string(secs);
  }
  out += "}\n";
  return out;
}

void refuse(Peer& peer, uint16_t code, std::string_view reason, Clock::duration retry = {}) {
  peer.send(errorJSON(reason, retry));
  peer.close(code, std::string(reason));
}

// A connection turned away before it was let in: it has nothing in flight
// that it needs time to read, so it need not keep its place for long.
void turnAway(Peer& peer, uint16_t code, std::string_view reason, Clock::duration retry = {}) {
  peer.send(errorJSON(reason, retry));
  peer.closeSoon(code, std::string(reason));
}

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hashesEqual(std::string_view a, std::string_view b) {
  // Both are 64 hex digits by now; the comparison takes the same time
  // wherever they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomSessionID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string sessionMsg(std::string type, std::string sid) {
  SignalMsg m;
  m.Type = std::move(type);
  m.SessionID = std::move(sid);
  return encodeSignalMsg(m);
}

// Adds "iceServers" as the last member of an encoded message; a host that
// does not know the member ignores it.
std::string withIceServers(std::string msg, const std::string& ice) {
  if (ice.empty() || msg.size() < 2 || msg.compare(msg.size() - 2, 2, "}\n") != 0) return msg;
  msg.resize(msg.size() - 2);
  msg += R"(,"iceServers":)" + ice + "}\n";
  return msg;
}

// {"key":"value",...} with every value a JSON string, in the order given.
std::string stringObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    json::appendString(out, key);
    out += ':';
    json::appendString(out, value);
  }
  out += '}';
  return out;
}

// The controller's login reply.
std::string acceptedMsg(std::string_view sid, std::string_view id, std::string_view os, std::string_view name,
                        const std::string& ice) {
  return withIceServers(
      stringObject({{"type", "accepted"}, {"sessionId", sid}, {"id", id}, {"os", os}, {"name", name}}) + "\n", ice);
}

std::string shortSession(const std::string& sid) { return sid.substr(0, 8); }

struct Query {
  std::string role, id, pin, os, name;
};

// The registration query; nullopt when it is malformed, when a key that
// matters is given twice, or when a value is out of bounds.
std::optional<Query> parseQuery(std::string_view query) {
  std::string target = "/ws?";
  target.append(query);
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  Query q;
  int seenRole = 0, seenID = 0, seenPin = 0;
  for (auto param : parsed->params()) {
    std::string key = param.key;
    std::string value = param.value;
    if (key == "role") {
      q.role = value, ++seenRole;
    } else if (key == "id") {
      q.id = value, ++seenID;
    } else if (key == "pin") {
      q.pin = value, ++seenPin;
    } else if (key == "os") {
      q.os = value;
    } else if (key == "name") {
      q.name = value;
    }
  }
  if (seenRole != 1 || seenID != 1 || seenPin != 1) return std::nullopt;
  q.id = normalizeID(q.id);
  if (q.id.empty() || q.id.size() > kMaxIDBytes) return std::nullopt;
  if (std::any_of(q.id.begin(), q.id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  if (!isLowerHex64(q.pin)) return std::nullopt;
  if (q.os.size() > kMaxInfoBytes || q.name.size() > kMaxInfoBytes) return std::nullopt;
  return q;
}

std::string describe(const std::string& role, const std::string& id, std::string_view address) {
  std::string out = role;
  if (!id.empty()) out += " " + id;
  out += " from ";
  out.append(address);
  return out;
}

}  // namespace

std::string clientKey(std::string_view address) {
  std::string text(address);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    // An IPv4 address mapped into IPv6 stays one address.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, v6)) {
      char buf[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, v6 + 12, buf, sizeof buf)) return buf;
    }
    std::fill(v6 + 8, v6 + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, v6, buf, sizeof buf)) return std::string(buf) + "/64";
  }
  return text;
}

std::string networkKey(std::string_view address) {
  std::string key = clientKey(address);
  unsigned char v4[4], v6[16];
  if (inet_pton(AF_INET, key.c_str(), v4) == 1) {
    v4[3] = 0;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, v4, buf, sizeof buf)) return std::string(buf) + "/24";
  }
  std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    std::fill(v6 + 6, v6 + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, v6, buf, sizeof buf)) return std::string(buf) + "/48";
  }
  return key;
}

std::string normalizeID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

Hub::Hub(HubLimits limits)
    : limits_(limits),
      log_(log::line),
      byID_(limits.attempts),
      byAddress_(limits.attempts),
      byPair_(limits.attempts),
      lookups_(limits.offlineLookups) {}
Hub::~Hub() = default;

namespace {
std::string pairKey(const std::string& id, const std::string& addrKey) { return id + "|" + addrKey; }
constexpr auto kUnavailableRetry = std::chrono::seconds(2);
constexpr std::size_t kSeenMail = 65536;
}  // namespace

AttemptKeys Hub::keys(const std::string& id, const std::string& addrKey) const {
  return {"addr:" + addrKey, "id:" + id, "pair:" + pairKey(id, addrKey), "lookup:" + addrKey};
}

std::string Hub::mail(std::string_view kind, std::string_view sid, std::string_view id, std::string_view msg,
                      std::string_view ice) {
  // Each message carries an id of its own, so that the receiving node acts
  // on it once however often the store hands it over.
  const std::string& from = directory_ ? directory_->node() : std::string();
  std::string mid = from + ":" + std::to_string(nextMail_++);
  return stringObject(
      {{"k", kind}, {"sid", sid}, {"id", id}, {"msg", msg}, {"from", from}, {"ice", ice}, {"mid", mid}});
}

LoginFacts Hub::localFacts(const std::string& id, const std::string& addrKey, Clock::time_point now) {
  LoginFacts f;
  f.addressLock = byAddress_.lockedFor(addrKey, now);
  f.idLock = byID_.lockedFor(id, now);
  f.lookupLock = lookups_.lockedFor(addrKey, now);
  f.pairFailures = byPair_.failures(pairKey(id, addrKey));
  return f;
}

void Hub::wrongPin(const std::string& id, const std::string& addrKey, Clock::time_point now,
                   std::function<void(Clock::duration)> done) {
  const std::string pair = pairKey(id, addrKey);
  byPair_.fail(pair, now);
  Clock::duration local = std::max(byAddress_.fail(addrKey, now), byID_.fail(id, now));
  if (!directory_) return done(local);
  AttemptKeys k = keys(id, addrKey);
  const AttemptPolicy& p = limits_.attempts;
  directory_->fail({{k.pair, p}, {k.address, p}, {k.id, p}},
                   [this, k, local, addrKey, id, pair, done = std::move(done)](std::optional<Clock::duration> shared) {
                     if (!shared && local > Clock::duration::zero()) {
                       // Counted here alone: the store gets it once it is back.
                       const AttemptPolicy& pol = limits_.attempts;
                       directory_->keepLock(k.address, byAddress_.lockedFor(addrKey, Clock::now()),
                                            byAddress_.failures(addrKey), pol);
                       directory_->keepLock(k.id, byID_.lockedFor(id, Clock::now()), byID_.failures(id), pol);
                     }
                     done(std::max(local, shared.value_or(Clock::duration::zero())));
                   });
}

void Hub::offlineLookup(const std::string& addrKey, Clock::time_point now, std::function<void(Clock::duration)> done) {
  Clock::duration local = lookups_.fail(addrKey, now);
  if (!directory_) return done(local);
  std::string key = "lookup:" + addrKey;
  directory_->fail({{key, limits_.offlineLookups}},
                   [this, key, local, addrKey, done = std::move(done)](std::optional<Clock::duration> shared) {
                     if (!shared && local > Clock::duration::zero())
                       directory_->keepLock(key, lookups_.lockedFor(addrKey, Clock::now()), lookups_.failures(addrKey),
                                            limits_.offlineLookups);
                     done(std::max(local, shared.value_or(Clock::duration::zero())));
                   });
}

// A right PIN takes back only what belongs to this ID: the pair, and the
// address's failures on this ID (so a user's own typos do not pile up). The
// address's failures on other IDs and its offline lookups stay until they age
// out; a login to one's own host must not buy guesses or lookups elsewhere.
// The ID itself is cleared only while its failures are still free, so a
// user's login does not hand an ongoing guesser a fresh allowance.
void Hub::rightPin(const std::string& id, const std::string& addrKey) {
  const std::string pair = pairKey(id, addrKey);
  byAddress_.forgive(addrKey, byPair_.failures(pair));
  byPair_.succeed(pair);
  if (byID_.failures(id) <= limits_.attempts.freeFailures) byID_.succeed(id);
  if (directory_) directory_->rightPin(keys(id, addrKey), limits_.attempts);
}

bool Hub::hostOnline(std::string_view id) const { return hosts_.count(normalizeID(id)) != 0; }

uint64_t Hub::add(Conn c) {
  uint64_t id = nextID_++;
  conns_.emplace(id, std::move(c));
  return id;
}

void Hub::refusePending(uint64_t connID, uint16_t code, const std::string& reason, Clock::duration retry) {
  auto it = conns_.find(connID);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  if (c.holdsPlace) freeHostPlace(clientKey(c.address), networkKey(c.address));
  if (!c.closing) turnAway(*c.peer, code, reason, retry);
}

bool Hub::hostPlaceFree(const std::string& client, const std::string& network) const {
  auto count = [](const auto& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  if (limits_.hostsPerClient && count(hostsByClient_, client) >= limits_.hostsPerClient) return false;
  if (limits_.hostsPerNetwork && count(hostsByNetwork_, network) >= limits_.hostsPerNetwork) return false;
  return limits_.maxHosts == 0 || hostPlaces_ < limits_.maxHosts;
}

void Hub::takeHostPlace(const std::string& client, const std::string& network) {
  ++hostsByClient_[client];
  ++hostsByNetwork_[network];
  ++hostPlaces_;
}

void Hub::freeHostPlace(const std::string& client, const std::string& network) {
  for (auto* m : {&hostsByClient_, &hostsByNetwork_}) {
    auto it = m->find(m == &hostsByClient_ ? client : network);
    if (it != m->end() && --it->second == 0) m->erase(it);
  }
  if (hostPlaces_ > 0) --hostPlaces_;
}

Hub::Opened Hub::open(std::shared_ptr<Peer> peer, std::string_view query, std::string_view address,
                      Clock::time_point now) {
  auto q = parseQuery(query);
  if (!q || (q->role != "host" && q->role != "controller")) {
    log_("signal: refused " + describe("client", "", address) + ": bad request");
    turnAway(*peer, closecode::badRequest, "bad request");
    return {};
  }
  if (q->role == "host")
    return openHost(std::move(peer), q->id, q->pin, std::move(q->os), std::move(q->name), address, now);
  return openController(std::move(peer), q->id, q->pin, address, now);
}

Hub::Opened Hub::openHost(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash, std::string os,
                          std::string name, std::string_view address, Clock::time_point now) {
  std::string addrKey = clientKey(address), network = networkKey(address);
  Conn c;
  c.peer = std::move(peer);
  c.isHost = true;
  c.pending = true;
  c.hostID = id;
  c.hash = hash;
  c.os = std::move(os);
  c.name = std::move(name);
  c.address = std::string(address);
  c.bucket.tokens = limits_.hostBurst;
  c.bucket.last = now;
  const uint64_t connID = add(std::move(c));
  checkHost(connID, now);
  if (!conns_.count(connID)) return {};
  return {connID, limits_.hostMessageBytes};
}

void Hub::checkHost(uint64_t connID, Clock::time_point now) {
  Conn& c = conns_.at(connID);
  const std::string id = c.hostID, hash = c.hash, address = c.address;
  const std::string addrKey = clientKey(address), network = networkKey(address);
  auto it = hosts_.find(id);
  // Registering over an online host compares PIN hashes, so it is limited
  // like a controller's attempt; otherwise it would be a guessing oracle. A
  // fresh registration compares nothing, but a locked-out address stays out.
  Clock::duration locked = byAddress_.lockedFor(addrKey, now);
  Clock::duration idLock = it != hosts_.end() ? byID_.lockedFor(id, now) : Clock::duration::zero();
  int failures = byPair_.failures(pairKey(id, addrKey));
  if (failures > limits_.attempts.freeFailures) locked = std::max(locked, idLock);
  if (locked > Clock::duration::zero()) {
    log_("signal: refused " + describe("host", id, address) + ": locked out");
    refusePending(connID, closecode::lockedOut, "locked out", locked);
    return;
  }
  if (idLock > Clock::duration::zero() && !c.paced) return wait(connID, id, failures, now);
  if (it != hosts_.end() && !hashesEqual(it->second.hash, hash)) {
    log_("signal: refused " + describe("host", id, address) + ": ID in use");
    wrongPin(id, addrKey, now,
             [this, connID](Clock::duration) { refusePending(connID, closecode::idInUse, "ID in use"); });
    return;
  }
  if (it == hosts_.end() && !c.holdsPlace) {
    // A new ID takes a place among the registered hosts; one already online
    // here keeps its own when its host reconnects.
    if (!hostPlaceFree(addrKey, network)) {
      log_("signal: refused " + describe("host", id, address) + ": too many hosts");
      refusePending(connID, closecode::tooManyHosts, "too many hosts");
      return;
    }
    takeHostPlace(addrKey, network);
    c.holdsPlace = true;
  }
  if (!directory_) return registerHost(connID, {});
  directory_->claim(id, {directory_->node(), hash, c.os, c.name}, keys(id, addrKey), limits_.attempts, c.paced,
                    [this, connID, id](std::optional<ClaimResult> r) {
                      claimed(connID, id, std::move(r), Clock::now());
                    });
}

// The store's verdict on a host's registration (nullopt while it is away).
void Hub::claimed(uint64_t connID, const std::string& id, std::optional<ClaimResult> result, Clock::time_point now) {
  auto ci = conns_.find(connID);
  if (ci == conns_.end() || !ci->second.pending || ci->second.closing) {
    // Gone meanwhile: a claim made for it is let go again.
    if (result && result->kind == ClaimResult::claimed && !hosts_.count(id)) directory_->release(id);
    if (ci != conns_.end()) refusePending(connID, closecode::gone, "gone");
    return;
  }
  const std::string address = ci->second.address, addrKey = clientKey(address);
  if (!result) {
    // A host of this node that reconnects needs nobody else's word; whether
    // a new ID is online elsewhere only the store knows.
    if (hosts_.count(id)) return registerHost(connID, {});
    log_("signal: refused " + describe("host", id, address) + ": service unavailable");
    refusePending(connID, closecode::unavailable, "service unavailable", kUnavailableRetry);
    return;
  }
  if (result->kind == ClaimResult::wait) {
    // Online elsewhere, and its ID is being guessed: the check waits its turn.
    if (conns_.at(connID).paced) {
      log_("signal: refused " + describe("host", id, address) + ": locked out");
      refusePending(connID, closecode::lockedOut, "locked out", result->lock);
      return;
    }
    return wait(connID, id, 0, now);
  }
  if (result->kind == ClaimResult::locked) {
    log_("signal: refused " + describe("host", id, address) + ": locked out");
    refusePending(connID, closecode::lockedOut, "locked out", result->lock);
    return;
  }
  if (result->kind == ClaimResult::inUse) {
    // Online on another node with another hash.
    log_("signal: refused " + describe("host", id, address) + ": ID in use");
    wrongPin(id, addrKey, now,
             [this, connID](Clock::duration) { refusePending(connID, closecode::idInUse, "ID in use"); });
    return;
  }
  registerHost(connID, result->previousNode);
}

void Hub::registerHost(uint64_t connID, const std::string& previousNode) {
  Conn& c = conns_.at(connID);
  c.pending = false;
  const std::string id = c.hostID;
  if (directory_ && !previousNode.empty() && previousNode != directory_->node())
    directory_->send(previousNode, mail("replaced", "", id));
  auto it = hosts_.find(id);
  if (it != hosts_.end()) {
    // Same hash: the new connection takes over. Whether it still holds the old
    // connection's sessions the server cannot tell, so their controllers are
    // let go like on a host that went offline (their peer connections, if up,
    // do not need the server).
    if (c.holdsPlace) freeHostPlace(clientKey(c.address), networkKey(c.address));
    c.holdsPlace = false;
    uint64_t old = it->second.conn;
    dropControllers(it->second, "host reconnected");
    dropRemoteSessions(it->second);
    it->second.conn = connID;
    it->second.os = std::move(c.os);
    it->second.name = std::move(c.name);
    log_("signal: " + describe("host", id, c.address) + " replaces its earlier connection");
    cut(old, closecode::gone, "replaced by a new connection");
    return;
  }
  HostRec rec;
  rec.conn = connID;
  rec.hash = c.hash;
  rec.os = std::move(c.os);
  rec.name = std::move(c.name);
  rec.client = clientKey(c.address);
  rec.network = networkKey(c.address);
  // The place taken at the start passes to the record.
  if (!c.holdsPlace) takeHostPlace(rec.client, rec.network);
  c.holdsPlace = false;
  hosts_.emplace(id, std::move(rec));
  log_("signal: " + describe("host", id, c.address) + " online");
}

Hub::Opened Hub::openController(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash,
                                std::string_view address, Clock::time_point now) {
  Conn c;
  c.peer = std::move(peer);
  c.pending = true;
  c.hostID = id;
  c.hash = hash;
  c.address = std::string(address);
  c.bucket.tokens = limits_.controllerBurst;
  c.bucket.last = now;
  const uint64_t connID = add(std::move(c));
  checkController(connID, now);
  auto it = conns_.find(connID);
  if (it == conns_.end()) return {};
  return {connID, limits_.controllerMessageBytes};
}

void Hub::checkController(uint64_t connID, Clock::time_point now) {
  const Conn& c = conns_.at(connID);
  const std::string id = c.hostID, addrKey = clientKey(c.address);
  if (directory_) {
    directory_->loginFacts(id, keys(id, addrKey), c.paced, limits_.idCheckInterval,
                           [this, connID](std::optional<LoginFacts> f) {
                             decideController(connID, std::move(f), Clock::now());
                           });
  } else {
    decideController(connID, localFacts(id, addrKey, now), now);
  }
}

void Hub::decideController(uint64_t connID, std::optional<LoginFacts> facts, Clock::time_point now) {
  auto ci = conns_.find(connID);
  if (ci == conns_.end() || !ci->second.pending || ci->second.closing) return;
  Conn& c = ci->second;
  const std::string id = c.hostID, address = c.address, addrKey = clientKey(address);
  auto it = hosts_.find(id);
  if (directory_) {
    LoginFacts local = localFacts(id, addrKey, now);
    if (!facts) {
      if (it == hosts_.end()) {
        // Whether and where the host is online only the store knows.
        log_("signal: refused " + describe("controller", id, address) + ": service unavailable");
        refusePending(connID, closecode::unavailable, "service unavailable", kUnavailableRetry);
        return;
      }
      facts = local;  // a host of this node: decided here, counted here meanwhile
    } else {
      facts->addressLock = std::max(facts->addressLock, local.addressLock);
      facts->idLock = std::max(facts->idLock, local.idLock);
      facts->lookupLock = std::max(facts->lookupLock, local.lookupLock);
      facts->pairFailures = std::max(facts->pairFailures, local.pairFailures);
    }
  }
  // The ID's lock-out holds an address outright only once the address has
  // failed on it more than a user's typos explain; every other check of a
  // locked ID waits for its turn.
  Clock::duration held = facts->pairFailures > limits_.attempts.freeFailures ? facts->idLock : Clock::duration::zero();
  Clock::duration locked = std::max({facts->addressLock, held, facts->lookupLock});
  if (locked > Clock::duration::zero()) {
    log_("signal: refused " + describe("controller", id, address) + ": locked out");
    refusePending(connID, closecode::lockedOut, "locked out", locked);
    return;
  }
  if (facts->idLock > Clock::duration::zero() && !c.paced) {
    wait(connID, id, facts->pairFailures, now);
    return;
  }
  if (facts->turnWait > Clock::duration::zero() && schedule_) {
    // Its turn here has come, but another node took the ID's: it goes first
    // when the ID's next turn comes.
    PaceQueue& q = pace_[id];
    q.waiting.insert(q.waiting.begin(), {connID, -1, 0});
    q.nextTurn = std::max(q.nextTurn, now + facts->turnWait);
    if (!q.timerSet) {
      q.timerSet = true;
      schedule_(q.nextTurn - now, [this, id](Clock::time_point t) { nextTurn(id, t); });
    }
    return;
  }
  std::optional<HostEntry> remote;
  if (it == hosts_.end() && facts->host && directory_ && facts->host->node != directory_->node())
    remote = facts->host;  // an entry naming this node is a stale one of ours
  if (it == hosts_.end() && !remote) {
    log_("signal: refused " + describe("controller", id, address) + ": host offline");
    offlineLookup(addrKey, now, [this, connID](Clock::duration lock) {
      refusePending(connID, closecode::hostOffline, "host offline", lock);
    });
    return;
  }
  const std::string& expected = remote ? remote->hash : it->second.hash;
  if (!hashesEqual(expected, c.hash)) {
    log_("signal: refused " + describe("controller", id, address) + ": wrong PIN");
    wrongPin(id, addrKey, now,
             [this, connID](Clock::duration lock) { refusePending(connID, closecode::wrongPin, "wrong PIN", lock); });
    return;
  }
  if (remote) {
    rightPin(id, addrKey);
    openRemoteController(connID, *remote, now);
    return;
  }
  joinLocal(connID, now);
}

void Hub::wait(uint64_t connID, const std::string& id, int failures, Clock::time_point now) {
  if (!schedule_) {
    conns_.at(connID).paced = true;
    resume(connID, now);
    return;
  }
  PaceQueue& q = pace_[id];
  if (!q.timerSet && q.waiting.empty() && now >= q.nextTurn) {
    q.nextTurn = now + limits_.idCheckInterval;
    conns_.at(connID).paced = true;
    resume(connID, now);
    return;
  }
  auto waitFor = [&] {
    return std::max(q.nextTurn - now, Clock::duration::zero()) +
           static_cast<long>(q.waiting.size()) * limits_.idCheckInterval;
  };
  if (q.waiting.size() >= limits_.idCheckQueue) {
    // Full: the check whose address failed most (the latest among equals)
    // gives way to one with fewer failures; otherwise the newcomer is told
    // when to come back.
    auto worst = std::max_element(q.waiting.begin(), q.waiting.end(), [](const Waiting& a, const Waiting& b) {
      return std::tie(a.failures, a.order) < std::tie(b.failures, b.order);
    });
    if (worst->failures <= std::max(0, failures - 1)) {
      log_("signal: refused " +
           describe(conns_.at(connID).isHost ? "host" : "controller", id, conns_.at(connID).address) +
           ": locked out (too many checks waiting)");
      refusePending(connID, closecode::lockedOut, "locked out", waitFor());
      return;
    }
    uint64_t evicted = worst->conn;
    q.waiting.erase(worst);
    refusePending(evicted, closecode::lockedOut, "locked out", waitFor());
  }
  q.waiting.push_back({connID, std::max(0, failures - 1), nextOrder_++});
  if (!q.timerSet) {
    q.timerSet = true;
    schedule_(std::max(q.nextTurn - now, Clock::duration::zero()),
              [this, id](Clock::time_point t) { nextTurn(id, t); });
  }
}

void Hub::nextTurn(const std::string& id, Clock::time_point now) {
  auto it = pace_.find(id);
  if (it == pace_.end()) return;
  PaceQueue& q = it->second;
  q.timerSet = false;
  if (now < q.nextTurn) {
    // The turn moved on meanwhile (another node took one).
    q.timerSet = true;
    schedule_(q.nextTurn - now, [this, id](Clock::time_point t) { nextTurn(id, t); });
    return;
  }
  std::erase_if(q.waiting, [this](const Waiting& w) {
    auto c = conns_.find(w.conn);
    return c == conns_.end() || !c->second.pending || c->second.closing;
  });
  if (q.waiting.empty()) {
    if (now >= q.nextTurn) pace_.erase(it);
    return;
  }
  auto best = std::min_element(q.waiting.begin(), q.waiting.end(), [](const Waiting& a, const Waiting& b) {
    return std::tie(a.failures, a.order) < std::tie(b.failures, b.order);
  });
  uint64_t connID = best->conn;
  q.waiting.erase(best);
  q.nextTurn = now + limits_.idCheckInterval;
  if (!q.waiting.empty()) {
    q.timerSet = true;
    schedule_(limits_.idCheckInterval, [this, id](Clock::time_point t) { nextTurn(id, t); });
  }
  conns_.at(connID).paced = true;
  resume(connID, now);  // last: it may change pace_
}

void Hub::resume(uint64_t connID, Clock::time_point now) {
  if (conns_.at(connID).isHost)
    checkHost(connID, now);
  else
    checkController(connID, now);
}

void Hub::joinLocal(uint64_t connID, Clock::time_point) {
  Conn& c = conns_.at(connID);
  const std::string id = c.hostID, address = c.address;
  HostRec& host = hosts_.at(id);
  // Controllers that joined through other nodes count towards the cap too.
  if (host.controllers.size() + host.remoteSessions.size() >= limits_.controllersPerHost) {
    log_("signal: refused " + describe("controller", id, address) + ": host busy");
    refusePending(connID, closecode::hostBusy, "host busy");
    return;
  }
  std::string sid = randomSessionID();
  if (sid.empty() || sessions_.count(sid)) {
    refusePending(connID, closecode::hostBusy, "host busy");
    return;
  }
  std::string ice = iceServers_ ? iceServers_(sid) : std::string();
  auto hostConn = conns_.find(host.conn);
  if (hostConn == conns_.end() ||
      !hostConn->second.peer->send(withIceServers(sessionMsg("controller_joined", sid), ice))) {
    log_("signal: refused " + describe("controller", id, address) + ": host busy");
    refusePending(connID, closecode::hostBusy, "host busy");
    return;
  }
  rightPin(id, clientKey(address));
  c.peer->send(acceptedMsg(sid, id, host.os, host.name, ice));
  c.pending = false;
  c.hash.clear();
  c.sessionID = sid;
  sessions_.emplace(sid, connID);
  host.controllers.insert(connID);
  log_("signal: controller joined " + id + " session " + shortSession(sid) + " from " + address);
}

bool Hub::take(Conn& c, Clock::time_point now) {
  double rate = c.isHost ? limits_.hostMessagesPerSecond : limits_.controllerMessagesPerSecond;
  double burst = c.isHost ? limits_.hostBurst : limits_.controllerBurst;
  double elapsed = std::chrono::duration<double>(now - c.bucket.last).count();
  c.bucket.last = now;
  c.bucket.tokens = std::min(burst, c.bucket.tokens + std::max(0.0, elapsed) * rate);
  if (c.bucket.tokens < 1) return false;
  c.bucket.tokens -= 1;
  return true;
}

void Hub::message(uint64_t id, std::string_view payload, Clock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return;
  Conn& c = it->second;
  if (!take(c, now)) {
    log_("signal: cut off " + describe(c.isHost ? "host" : "controller", c.hostID, c.address) + ": too many messages");
    cut(id, closecode::tooManyMessages, "too many messages");
    return;
  }
  if (c.pending) return;  // no verdict yet: it speaks for nobody
  if (c.isHost)
    hostMessage(id, c, payload);
  else
    controllerMessage(id, c, payload);
}

void Hub::hostMessage(uint64_t id, Conn& c, std::string_view payload) {
  auto host = hosts_.find(c.hostID);
  if (host == hosts_.end() || host->second.conn != id) return;
  auto msg = decodeSignalMsg(payload);
  if (!msg || (msg->Type != "offer" && msg->Type != "ice")) return;  // "ping" and the rest: nothing
  auto s = sessions_.find(msg->SessionID);
  if (s == sessions_.end()) {
    auto r = remoteSessions_.find(msg->SessionID);
    if (r != remoteSessions_.end() && r->second.hostID == c.hostID && directory_)
      directory_->send(r->second.node, mail("toCtl", msg->SessionID, c.hostID, payload));
    return;
  }
  uint64_t ctl = s->second;
  auto cc = conns_.find(ctl);
  // Only a controller of this host's own sessions.
  if (cc == conns_.end() || cc->second.hostID != c.hostID || cc->second.closing) return;
  if (!cc->second.peer->send(std::string(payload))) {
    log_("signal: cut off " + describe("controller", cc->second.hostID, cc->second.address) +
         ": not reading fast enough");
    cut(ctl, closecode::tooSlow, "not reading fast enough");
  }
}

void Hub::controllerMessage(uint64_t id, Conn& c, std::string_view payload) {
  auto msg = decodeSignalMsg(payload);
  if (!msg) return;
  SignalMsg out;
  out.Type = msg->Type;
  if (msg->Type == "answer" && msg->SDP) {
    out.SDP = std::move(msg->SDP);
  } else if (msg->Type == "ice" && msg->Candidate) {
    out.Candidate = std::move(msg->Candidate);
  } else if (msg->Type == "input" && msg->Event) {
    out.Event = std::move(msg->Event);
  } else {
    return;
  }
  // Whatever the controller wrote, its message speaks for its own session.
  out.SessionID = c.sessionID;
  if (!c.remoteNode.empty()) {
    if (directory_ && !c.hostID.empty())
      directory_->send(c.remoteNode, mail("toHost", c.sessionID, c.hostID, encodeSignalMsg(out)));
    return;
  }
  auto host = hosts_.find(c.hostID);
  if (host == hosts_.end()) return;
  auto hc = conns_.find(host->second.conn);
  if (hc == conns_.end() || hc->second.closing) return;
  if (!hc->second.peer->send(encodeSignalMsg(out))) {
    log_("signal: cut off " + describe("controller", c.hostID, c.address) + ": host busy");
    cut(id, closecode::hostBusy, "host busy");
  }
}

void Hub::oversized(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return;
  log_("signal: cut off " + describe(it->second.isHost ? "host" : "controller", it->second.hostID, it->second.address) +
       ": message too large");
  cut(id, closecode::tooLarge, "message too large");
}

void Hub::cut(uint64_t id, uint16_t code, const std::string& reason) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closing) return;
  Conn& c = it->second;
  c.closing = true;
  // A controller that is cut off is gone for its host at once, not only when
  // its socket has finished closing (a stalled reader may take a while).
  if (!c.isHost) endSession(id, c);
  refuse(*c.peer, code, reason);
}

void Hub::endSession(uint64_t id, Conn& c) {
  if (c.sessionID.empty() || !sessions_.count(c.sessionID)) return;
  sessions_.erase(c.sessionID);
  if (!c.remoteNode.empty()) {
    if (directory_ && !c.hostID.empty()) directory_->send(c.remoteNode, mail("left", c.sessionID, c.hostID));
    log_("signal: controller left " + c.hostID + " session " + shortSession(c.sessionID));
    c.hostID.clear();
    return;
  }
  auto host = hosts_.find(c.hostID);
  if (host != hosts_.end()) {
    host->second.controllers.erase(id);
    auto hc = conns_.find(host->second.conn);
    if (hc != conns_.end()) hc->second.peer->send(sessionMsg("controller_left", c.sessionID));
  }
  log_("signal: controller left " + c.hostID + " session " + shortSession(c.sessionID));
  c.hostID.clear();
}

void Hub::dropControllers(HostRec& host, const std::string& reason) {
  for (uint64_t ctl : host.controllers) {
    auto cc = conns_.find(ctl);
    if (cc == conns_.end()) continue;
    sessions_.erase(cc->second.sessionID);
    cc->second.hostID.clear();  // detached: its own close tells no host
    if (!cc->second.closing) {
      cc->second.closing = true;
      refuse(*cc->second.peer, closecode::gone, reason);
    }
  }
  host.controllers.clear();
}

void Hub::closed(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  if (c.holdsPlace) freeHostPlace(clientKey(c.address), networkKey(c.address));
  if (c.pending) return;  // no verdict yet: nobody knows of it
  auto host = hosts_.find(c.hostID);
  if (c.isHost) {
    if (host == hosts_.end() || host->second.conn != id) return;  // replaced earlier
    dropControllers(host->second, "host went offline");
    dropRemoteSessions(host->second);
    freeHostPlace(host->second.client, host->second.network);
    hosts_.erase(host);
    if (directory_) directory_->release(c.hostID);
    log_("signal: host " + c.hostID + " offline");
    return;
  }
  endSession(id, c);
}

void Hub::openRemoteController(uint64_t connID, const HostEntry& host, Clock::time_point) {
  Conn& c = conns_.at(connID);
  const std::string id = c.hostID;
  std::string sid = randomSessionID();
  if (sid.empty() || sessions_.count(sid)) {
    refusePending(connID, closecode::hostBusy, "host busy");
    return;
  }
  std::string ice = iceServers_ ? iceServers_(sid) : std::string();
  directory_->send(host.node, mail("join", sid, id, {}, ice));
  c.peer->send(acceptedMsg(sid, id, host.os, host.name, ice));
  c.pending = false;
  c.hash.clear();
  c.sessionID = sid;
  c.remoteNode = host.node;
  sessions_.emplace(sid, connID);
  log_("signal: controller joined " + id + " session " + shortSession(sid) + " from " + c.address + " (host on node " +
       host.node + ")");
}

void Hub::dropRemoteSessions(HostRec& host) {
  for (const auto& sid : host.remoteSessions) {
    auto r = remoteSessions_.find(sid);
    if (r == remoteSessions_.end()) continue;
    if (directory_) directory_->send(r->second.node, mail("gone", sid, r->second.hostID));
    remoteSessions_.erase(r);
  }
  host.remoteSessions.clear();
}

void Hub::beat() {
  if (!directory_) return;
  std::set<std::string> watch;
  for (const auto& [sid, r] : remoteSessions_) watch.insert(r.node);
  for (const auto& [sid, connID] : sessions_) {
    auto c = conns_.find(connID);
    if (c != conns_.end() && !c->second.remoteNode.empty()) watch.insert(c->second.remoteNode);
  }
  directory_->heartbeat({watch.begin(), watch.end()}, [this](std::vector<std::string> gone) {
    if (!gone.empty()) nodesGone(gone);
  });
}

// Sessions that ran through a node that died end as if their other side had
// left: the host is told, and the controller let go.
void Hub::nodesGone(const std::vector<std::string>& nodes) {
  std::set<std::string> gone(nodes.begin(), nodes.end());
  for (const auto& n : gone) log_("signal: node " + n + " is gone; ending its sessions");
  for (auto r = remoteSessions_.begin(); r != remoteSessions_.end();) {
    if (!gone.count(r->second.node)) {
      ++r;
      continue;
    }
    const std::string sid = r->first, id = r->second.hostID;
    r = remoteSessions_.erase(r);
    auto host = hosts_.find(id);
    if (host == hosts_.end()) continue;
    host->second.remoteSessions.erase(sid);
    auto hc = conns_.find(host->second.conn);
    if (hc != conns_.end() && !hc->second.closing) hc->second.peer->send(sessionMsg("controller_left", sid));
    log_("signal: controller left " + id + " session " + shortSession(sid));
  }
  for (auto s = sessions_.begin(); s != sessions_.end();) {
    auto c = conns_.find(s->second);
    if (c == conns_.end() || c->second.remoteNode.empty() || !gone.count(c->second.remoteNode)) {
      ++s;
      continue;
    }
    s = sessions_.erase(s);
    c->second.hostID.clear();
    if (!c->second.closing) {
      c->second.closing = true;
      refuse(*c->second.peer, closecode::gone, "host went offline");
    }
  }
}

void Hub::relayed(std::string_view payload) {
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return;
  auto text = [&](const char* key) -> std::string {
    const auto* m = v.get_object().if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  std::string mid = text("mid");
  if (!mid.empty()) {
    if (!seenMail_.insert(mid).second) return;  // handed over again: acted on already
    seenOrder_.push_back(mid);
    if (seenOrder_.size() > kSeenMail) {
      seenMail_.erase(seenOrder_.front());
      seenOrder_.pop_front();
    }
  }
  std::string kind = text("k"), sid = text("sid"), id = text("id");
  if (kind == "join") {
    std::string from = text("from");
    auto host = hosts_.find(id);
    auto hc = host == hosts_.end() ? conns_.end() : conns_.find(host->second.conn);
    if (hc == conns_.end() || hc->second.closing ||
        host->second.controllers.size() + host->second.remoteSessions.size() >= limits_.controllersPerHost ||
        !hc->second.peer->send(withIceServers(sessionMsg("controller_joined", sid), text("ice")))) {
      if (directory_) directory_->send(from, mail("gone", sid, id));
      return;
    }
    remoteSessions_[sid] = {from, id};
    host->second.remoteSessions.insert(sid);
    log_("signal: controller joined " + id + " session " + shortSession(sid) + " through node " + from);
  } else if (kind == "toHost" || kind == "left") {
    auto r = remoteSessions_.find(sid);
    if (r == remoteSessions_.end() || r->second.hostID != id) return;
    auto host = hosts_.find(id);
    if (host == hosts_.end()) return;
    auto hc = conns_.find(host->second.conn);
    if (hc == conns_.end() || hc->second.closing) return;
    if (kind == "toHost") {
      hc->second.peer->send(text("msg"));
      return;
    }
    remoteSessions_.erase(r);
    host->second.remoteSessions.erase(sid);
    hc->second.peer->send(sessionMsg("controller_left", sid));
    log_("signal: controller left " + id + " session " + shortSession(sid));
  } else if (kind == "toCtl" || kind == "gone") {
    auto s = sessions_.find(sid);
    if (s == sessions_.end()) return;
    auto cc = conns_.find(s->second);
    if (cc == conns_.end() || cc->second.remoteNode.empty() || cc->second.hostID != id || cc->second.closing) return;
    if (kind == "toCtl") {
      if (!cc->second.peer->send(text("msg"))) cut(s->second, closecode::tooSlow, "not reading fast enough");
      return;
    }
    sessions_.erase(s);
    cc->second.hostID.clear();
    cc->second.closing = true;
    refuse(*cc->second.peer, closecode::gone, "host went offline");
  } else if (kind == "replaced") {
    auto host = hosts_.find(id);
    if (host == hosts_.end()) return;
    log_("signal: host " + id + " registered again on another node");
    cut(host->second.conn, closecode::gone, "replaced by a new connection");
  }
}

}  // namespace farlook::signal
