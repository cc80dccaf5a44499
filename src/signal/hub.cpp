#include "signal/hub.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cmath>
#include <optional>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_escape.h"
#include "common/log.h"
#include "common/signal_msg.h"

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

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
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

// A message for another node's hub: {"k":kind,"sid":...,"id":...,"msg":...,"from":...,"ice":...}.
std::string mail(std::string_view kind, std::string_view sid, std::string_view id, std::string_view msg = {},
                 std::string_view from = {}, std::string_view ice = {}) {
  return stringObject({{"k", kind}, {"sid", sid}, {"id", id}, {"msg", msg}, {"from", from}, {"ice", ice}});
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
  if (std::any_of(q.id.begin(), q.id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::nullopt;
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

std::string normalizeID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

Hub::Hub(HubLimits limits) : limits_(limits), log_(log::line), byID_(limits.attempts), byAddress_(limits.attempts),
      byPair_(limits.attempts), lookups_(limits.offlineLookups) {}
Hub::~Hub() = default;

namespace {
std::string pairKey(const std::string& id, const std::string& addrKey) { return id + "|" + addrKey; }
}  // namespace

// The ID's lock-out holds only addresses that have failed on this ID
// themselves, so that guesses from elsewhere never lock out a user who has
// not: a clean address gets its check, and a wrong PIN makes it one that
// has failed.
Clock::duration Hub::idLockFor(const std::string& id, const std::string& addrKey, Clock::time_point now) {
  if (failures(byPair_, pairKey(id, addrKey)) == 0) return Clock::duration::zero();
  return lockedFor(byID_, id, now);
}

Clock::duration Hub::wrongPin(const std::string& id, const std::string& addrKey, Clock::time_point now) {
  fail(byPair_, pairKey(id, addrKey), now);
  Clock::duration a = fail(byAddress_, addrKey, now);
  Clock::duration b = fail(byID_, id, now);
  return std::max(a, b);
}

// A right PIN takes back only what belongs to this ID: the pair, and the
// address's failures on this ID (so a user's own typos do not pile up). The
// address's failures on other IDs and its offline lookups stay until they age
// out; a login to one's own host must not buy guesses or lookups elsewhere.
// The ID itself is cleared only while its failures are still free, so a
// user's login does not hand an ongoing guesser a fresh allowance.
void Hub::rightPin(const std::string& id, const std::string& addrKey) {
  const std::string pair = pairKey(id, addrKey);
  forgive(byAddress_, addrKey, failures(byPair_, pair));
  succeed(byPair_, pair);
  if (failures(byID_, id) <= limits_.attempts.freeFailures) succeed(byID_, id);
}

bool Hub::hostOnline(std::string_view id) const { return hosts_.count(normalizeID(id)) != 0; }

uint64_t Hub::add(Conn c) {
  uint64_t id = nextID_++;
  conns_.emplace(id, std::move(c));
  return id;
}

// A logged-in controller's connection, its session known by sid; remoteNode
// is the node of its host when that is another one.
uint64_t Hub::addController(std::shared_ptr<Peer> peer, const std::string& hostID, const std::string& sid,
                            std::string_view address, std::string remoteNode, Clock::time_point now) {
  Conn c;
  c.peer = std::move(peer);
  c.hostID = hostID;
  c.sessionID = sid;
  c.address = std::string(address);
  c.remoteNode = std::move(remoteNode);
  c.bucket.tokens = limits_.controllerBurst;
  c.bucket.last = now;
  const uint64_t connID = add(std::move(c));
  sessions_.emplace(sid, connID);
  return connID;
}

Hub::Opened Hub::open(std::shared_ptr<Peer> peer, std::string_view query, std::string_view address,
                      Clock::time_point now) {
  auto q = parseQuery(query);
  if (!q || (q->role != "host" && q->role != "controller")) {
    log_("signal: refused " + describe("client", "", address) + ": bad request");
    refuse(*peer, closecode::badRequest, "bad request");
    return {};
  }
  if (q->role == "host")
    return openHost(std::move(peer), q->id, q->pin, std::move(q->os), std::move(q->name), address, now);
  return openController(std::move(peer), q->id, q->pin, address, now);
}

Hub::Opened Hub::openHost(std::shared_ptr<Peer> peer, const std::string& id, const std::string& hash,
                          std::string os, std::string name, std::string_view address,
                          Clock::time_point now) {
  std::string addrKey = clientKey(address);
  auto it = hosts_.find(id);
  if (it != hosts_.end()) {
    // Registering over an online host compares PIN hashes, so it is limited
    // like a controller's attempt; otherwise it would be a guessing oracle.
    Clock::duration locked = std::max(lockedFor(byAddress_, addrKey, now), idLockFor(id, addrKey, now));
    if (locked > Clock::duration::zero()) {
      log_("signal: refused " + describe("host", id, address) + ": locked out");
      refuse(*peer, closecode::lockedOut, "locked out", locked);
      return {};
    }
    if (!hashesEqual(it->second.hash, hash)) {
      wrongPin(id, addrKey, now);
      log_("signal: refused " + describe("host", id, address) + ": ID in use");
      refuse(*peer, closecode::idInUse, "ID in use");
      return {};
    }
  } else {
    // A fresh registration compares nothing, but a locked-out address stays out.
    Clock::duration locked = lockedFor(byAddress_, addrKey, now);
    if (locked > Clock::duration::zero()) {
      log_("signal: refused " + describe("host", id, address) + ": locked out");
      refuse(*peer, closecode::lockedOut, "locked out", locked);
      return {};
    }
  }

  std::string previousNode;
  if (directory_ && !directory_->claim(id, {directory_->node(), hash, os, name}, previousNode)) {
    // Online on another node with another hash (or the directory is out of
    // reach, which fails closed).
    wrongPin(id, addrKey, now);
    log_("signal: refused " + describe("host", id, address) + ": ID in use");
    refuse(*peer, closecode::idInUse, "ID in use");
    return {};
  }
  if (!previousNode.empty()) directory_->send(previousNode, mail("replaced", "", id));

  Conn c;
  c.peer = peer;
  c.isHost = true;
  c.hostID = id;
  c.address = std::string(address);
  c.bucket.tokens = limits_.hostBurst;
  c.bucket.last = now;
  uint64_t connID = add(std::move(c));

  if (it != hosts_.end()) {
    // Same hash: the new connection takes over. Whether it still holds the old
    // connection's sessions the server cannot tell, so their controllers are
    // let go like on a host that went offline (their peer connections, if up,
    // do not need the server).
    uint64_t old = it->second.conn;
    dropControllers(it->second, "host reconnected");
    dropRemoteSessions(it->second);
    it->second.conn = connID;
    it->second.os = std::move(os);
    it->second.name = std::move(name);
    log_("signal: " + describe("host", id, address) + " replaces its earlier connection");
    cut(old, closecode::gone, "replaced by a new connection");
  } else {
    HostRec rec;
    rec.conn = connID;
    rec.hash = hash;
    rec.os = std::move(os);
    rec.name = std::move(name);
    hosts_.emplace(id, std::move(rec));
    log_("signal: " + describe("host", id, address) + " online");
  }
  return {connID, limits_.hostMessageBytes};
}

Hub::Opened Hub::openController(std::shared_ptr<Peer> peer, const std::string& id,
                                const std::string& hash, std::string_view address,
                                Clock::time_point now) {
  std::string addrKey = clientKey(address);
  Clock::duration locked = std::max({lockedFor(byAddress_, addrKey, now), idLockFor(id, addrKey, now),
                                     lockedFor(lookups_, addrKey, now)});
  if (locked > Clock::duration::zero()) {
    log_("signal: refused " + describe("controller", id, address) + ": locked out");
    refuse(*peer, closecode::lockedOut, "locked out", locked);
    return {};
  }
  auto it = hosts_.find(id);
  std::optional<HostEntry> remote;
  if (it == hosts_.end() && directory_) {
    remote = directory_->lookup(id);
    if (remote && remote->node == directory_->node()) remote.reset();  // a stale entry of ours
  }
  if (remote) {
    if (!hashesEqual(remote->hash, hash)) {
      Clock::duration lock = wrongPin(id, addrKey, now);
      log_("signal: refused " + describe("controller", id, address) + ": wrong PIN");
      refuse(*peer, closecode::wrongPin, "wrong PIN", lock);
      return {};
    }
    rightPin(id, addrKey);
    return openRemoteController(std::move(peer), id, *remote, address);
  }
  if (it == hosts_.end()) {
    Clock::duration lock = fail(lookups_, addrKey, now);
    log_("signal: refused " + describe("controller", id, address) + ": host offline");
    refuse(*peer, closecode::hostOffline, "host offline", lock);
    return {};
  }
  if (!hashesEqual(it->second.hash, hash)) {
    Clock::duration lock = wrongPin(id, addrKey, now);
    log_("signal: refused " + describe("controller", id, address) + ": wrong PIN");
    refuse(*peer, closecode::wrongPin, "wrong PIN", lock);
    return {};
  }
  HostRec& host = it->second;
  // Controllers that joined through other nodes count towards the cap too.
  if (host.controllers.size() + host.remoteSessions.size() >= limits_.controllersPerHost) {
    log_("signal: refused " + describe("controller", id, address) + ": host busy");
    refuse(*peer, closecode::hostBusy, "host busy");
    return {};
  }
  std::string sid = randomSessionID();
  if (sid.empty() || sessions_.count(sid)) {
    refuse(*peer, closecode::hostBusy, "host busy");
    return {};
  }
  std::string ice = iceServers_ ? iceServers_(sid) : std::string();
  auto hostConn = conns_.find(host.conn);
  if (hostConn == conns_.end() ||
      !hostConn->second.peer->send(withIceServers(sessionMsg("controller_joined", sid), ice))) {
    log_("signal: refused " + describe("controller", id, address) + ": host busy");
    refuse(*peer, closecode::hostBusy, "host busy");
    return {};
  }
  rightPin(id, addrKey);

  peer->send(acceptedMsg(sid, id, host.os, host.name, ice));

  const uint64_t connID = addController(std::move(peer), id, sid, address, {}, now);
  host.controllers.insert(connID);
  log_("signal: controller joined " + id + " session " + shortSession(sid) + " from " +
            std::string(address));
  return {connID, limits_.controllerMessageBytes};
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
    log_("signal: cut off " + describe(c.isHost ? "host" : "controller", c.hostID, c.address) +
              ": too many messages");
    cut(id, closecode::tooManyMessages, "too many messages");
    return;
  }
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
  log_("signal: cut off " +
            describe(it->second.isHost ? "host" : "controller", it->second.hostID, it->second.address) +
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
  auto host = hosts_.find(c.hostID);
  if (c.isHost) {
    if (host == hosts_.end() || host->second.conn != id) return;  // replaced earlier
    dropControllers(host->second, "host went offline");
    dropRemoteSessions(host->second);
    hosts_.erase(host);
    if (directory_) directory_->release(c.hostID);
    log_("signal: host " + c.hostID + " offline");
    return;
  }
  endSession(id, c);
}

}  // namespace farlook::signal

namespace farlook::signal {

std::string Hub::sharedKey(const AttemptLimiter& limiter, const std::string& key) const {
  if (&limiter == &byID_) return "id:" + key;
  if (&limiter == &byPair_) return "pair:" + key;
  if (&limiter == &lookups_) return "lookup:" + key;
  return "addr:" + key;
}

Clock::duration Hub::lockedFor(AttemptLimiter& limiter, const std::string& key, Clock::time_point now) {
  if (directory_) return directory_->lockedFor(sharedKey(limiter, key), limiter.policy());
  return limiter.lockedFor(key, now);
}

Clock::duration Hub::fail(AttemptLimiter& limiter, const std::string& key, Clock::time_point now) {
  if (directory_) return directory_->fail(sharedKey(limiter, key), limiter.policy());
  return limiter.fail(key, now);
}

int Hub::failures(AttemptLimiter& limiter, const std::string& key) {
  if (directory_) return directory_->failures(sharedKey(limiter, key));
  return limiter.failures(key);
}

void Hub::succeed(AttemptLimiter& limiter, const std::string& key) {
  if (directory_) return directory_->succeed(sharedKey(limiter, key));
  limiter.succeed(key);
}

void Hub::forgive(AttemptLimiter& limiter, const std::string& key, int n) {
  if (directory_) return directory_->forgive(sharedKey(limiter, key), n);
  limiter.forgive(key, n);
}

Hub::Opened Hub::openRemoteController(std::shared_ptr<Peer> peer, const std::string& id, const HostEntry& host,
                                      std::string_view address) {
  std::string sid = randomSessionID();
  if (sid.empty() || sessions_.count(sid)) {
    refuse(*peer, closecode::hostBusy, "host busy");
    return {};
  }
  std::string ice = iceServers_ ? iceServers_(sid) : std::string();
  directory_->send(host.node, mail("join", sid, id, {}, directory_->node(), ice));
  peer->send(acceptedMsg(sid, id, host.os, host.name, ice));
  const uint64_t connID = addController(std::move(peer), id, sid, address, host.node, Clock::now());
  log_("signal: controller joined " + id + " session " + shortSession(sid) + " from " + std::string(address) +
       " (host on node " + host.node + ")");
  return {connID, limits_.controllerMessageBytes};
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

void Hub::relayed(std::string_view payload) {
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return;
  auto text = [&](const char* key) -> std::string {
    const auto* m = v.get_object().if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  std::string kind = text("k"), sid = text("sid"), id = text("id");
  if (kind == "join") {
    std::string from = text("from");
    auto host = hosts_.find(id);
    auto hc = host == hosts_.end() ? conns_.end() : conns_.find(host->second.conn);
    if (hc == conns_.end() || hc->second.closing ||
        host->second.controllers.size() + host->second.remoteSessions.size() >= limits_.controllersPerHost ||
        !hc->second.peer->send(withIceServers(sessionMsg("controller_joined", sid), text("ice")))) {
      directory_->send(from, mail("gone", sid, id));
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
