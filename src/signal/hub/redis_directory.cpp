// The Directory kept in Redis, through hiredis's asynchronous interface on
// the hub's own io_context: the hub never waits for Redis. Two connections:
// one for commands, pipelined in order, and one subscribed to this node's
// mailbox. Mail goes by pub/sub, one channel per node: a message for a node
// that is gone has nobody to read it and should be lost, which pub/sub does
// and a stream would not (streams would keep it).
//
// No command is ever sent twice. One that gets no answer within
// kAnswerWithin is given up (its caller hears "unavailable") but stays on
// the connection: a paused Redis runs it when it wakes, once, in order with
// the rest. While Redis is that slow, commands whose answer matters are not
// sent at all; mail and counters still are.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/rand.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/base/log.h"
#include "signal/hub/directory.h"

namespace farlook::signal {

namespace {

namespace net = boost::asio;
using std::chrono::milliseconds;

// Entries of a node that stopped refreshing them are gone after this.
constexpr milliseconds kEntryTTL{5000};
// A command not answered within this is given up.
constexpr milliseconds kAnswerWithin{1000};
// A connection that has answered nothing for this long, or holds this many
// unanswered commands, is dropped and made anew.
constexpr milliseconds kGiveUpAfter{15000};
constexpr std::size_t kMaxUnanswered = 100000;
// Between tries to reach Redis again.
constexpr milliseconds kRedialPause{250};
// A watched node whose sign of life is missing at this many heartbeats in a
// row (each one second apart, with Redis answering) has died.
constexpr int kMissesForGone = 3;
// Lock-outs remembered for writing back.
constexpr std::size_t kMaxKeptLocks = 65536;

constexpr const char* kClaim = R"(
local al = redis.call('PTTL', KEYS[2])
if al > 0 then return {2, '', al} end
local cur = redis.call('HMGET', KEYS[1], 'node', 'hash')
if cur[2] then
  local il = redis.call('PTTL', KEYS[3])
  if il > 0 then
    if tonumber(redis.call('GET', KEYS[4]) or '0') > tonumber(ARGV[6]) then return {2, '', il} end
    if ARGV[7] ~= '1' then return {3, '', il} end
  end
  if cur[2] ~= ARGV[2] then return {0, cur[1] or '', 0} end
end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'hash', ARGV[2], 'os', ARGV[3], 'name', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return {1, cur[1] or '', 0}
)";
constexpr const char* kRelease = R"(
if redis.call('HGET', KEYS[1], 'node') == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
)";
// KEYS: address, ID and lookup lock-outs, the pair's failures, the host
// entry, the ID's turn, the node owed the next turn; ARGV: whether the check
// takes a turn, the interval, this node.
constexpr const char* kFacts = R"(
local function ttl(k) local t = redis.call('PTTL', k) if t < 0 then return 0 end return t end
local h = redis.call('HMGET', KEYS[5], 'node', 'hash', 'os', 'name')
local wait = 0
if ARGV[1] == '1' then
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  local interval = tonumber(ARGV[2])
  local nxt = tonumber(redis.call('GET', KEYS[6]) or '0')
  local owed = redis.call('GET', KEYS[7])
  if nxt > now then
    -- Taken: the next turn is owed to this node, unless another node is
    -- owed it already, so that a node whose checks come a little later
    -- each time is not passed over for ever.
    wait = nxt - now
    if not owed then redis.call('SET', KEYS[7], ARGV[3], 'PX', 2 * interval) end
  elseif owed and owed ~= ARGV[3] then
    wait = math.max(1, math.floor(interval / 4))
  else
    redis.call('SET', KEYS[6], now + interval, 'PX', 2 * interval)
    if owed then redis.call('DEL', KEYS[7]) end
  end
end
return {ttl(KEYS[1]), ttl(KEYS[2]), tonumber(redis.call('GET', KEYS[3]) or '0'), ttl(KEYS[4]),
        h[1] or '', h[2] or '', h[3] or '', h[4] or '', wait}
)";
// KEYS: fail and lock key of each counter; ARGV: per counter its forget,
// free failures, first and longest lock-out (ms). Returns count and lock-out
// of each.
constexpr const char* kFail = R"(
local out = {}
for i = 1, #KEYS / 2 do
  local f, l = KEYS[2 * i - 1], KEYS[2 * i]
  local forget, free = tonumber(ARGV[4 * i - 3]), tonumber(ARGV[4 * i - 2])
  local first, most = tonumber(ARGV[4 * i - 1]), tonumber(ARGV[4 * i])
  local n = redis.call('INCR', f)
  redis.call('PEXPIRE', f, forget)
  local lock = 0
  if n > free then
    lock = first
    for j = 2, n - free do
      if lock >= most then break end
      lock = lock * 2
    end
    if lock > most then lock = most end
    redis.call('SET', l, '1', 'PX', lock)
  end
  out[#out + 1] = n
  out[#out + 1] = lock
end
return out
)";
// KEYS: fail pair, fail address, fail ID, lock ID, lock pair; ARGV: free failures.
constexpr const char* kRightPin = R"(
local n = tonumber(redis.call('GET', KEYS[1]) or '0')
if n > 0 and redis.call('EXISTS', KEYS[2]) == 1 then
  if redis.call('DECRBY', KEYS[2], n) <= 0 then redis.call('DEL', KEYS[2]) end
end
redis.call('DEL', KEYS[1], KEYS[5])
if tonumber(redis.call('GET', KEYS[3]) or '0') <= tonumber(ARGV[1]) then redis.call('DEL', KEYS[3], KEYS[4]) end
return 0
)";
// Keeps entries of this node alive, writing back those Redis lost (as a
// restarted Redis does), but never over another node's claim. KEYS: the
// entries; ARGV: node, expiry, then hash, os and name of each. Returns how
// many it wrote back.
constexpr const char* kRefresh = R"(
local restored = 0
for i, k in ipairs(KEYS) do
  local node = redis.call('HGET', k, 'node')
  if node == ARGV[1] then
    redis.call('PEXPIRE', k, ARGV[2])
  elseif not node then
    local j = 3 * i
    redis.call('HSET', k, 'node', ARGV[1], 'hash', ARGV[j], 'os', ARGV[j + 1], 'name', ARGV[j + 2])
    redis.call('PEXPIRE', k, ARGV[2])
    restored = restored + 1
  end
end
return restored
)";
// Entries refreshed by one command: few round trips, and none that keeps
// Redis busy for long.
constexpr std::size_t kRefreshBatch = 256;
// This node's sign of life; 0 when it was missing (Redis lost it, or this
// node could not reach Redis for a while).
constexpr const char* kAlive = R"(
local had = redis.call('EXISTS', KEYS[1])
redis.call('SET', KEYS[1], '1', 'PX', ARGV[1])
return had
)";
constexpr const char* kWhoLives = R"(
local out = {}
for i, k in ipairs(KEYS) do out[i] = redis.call('EXISTS', k) end
return out
)";
// Writes back a lock-out and its count unless Redis has them.
constexpr const char* kKeepLock = R"(
redis.call('SET', KEYS[1], '1', 'PX', ARGV[1], 'NX')
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3], 'NX')
return 0
)";

std::string randomNodeName() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

bool parseRedisURL(const std::string& url, std::string& host, int& port) {
  const std::string prefix = "redis://";
  if (url.rfind(prefix, 0) != 0) return false;
  std::string rest = url.substr(prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) {
    host = rest;
    port = 6379;
  } else {
    host = rest.substr(0, colon);
    try {
      port = std::stoi(rest.substr(colon + 1));
    } catch (const std::exception&) {
      return false;
    }
  }
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && port > 0 && port < 65536;
}

// Whether Redis answers at all, with a short time limit: only at start.
bool probe(const std::string& host, int port, std::string& error) {
  timeval limit{1, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, limit);
  bool ok = c && !c->err;
  if (ok) {
    redisSetTimeout(c, limit);
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
  }
  if (!ok)
    error = "cannot reach Redis at " + host + ":" + std::to_string(port) + ": " +
            (c ? (c->err ? c->errstr : "no answer") : "out of memory");
  if (c) redisFree(c);
  return ok;
}

std::string str(const redisReply* r) {
  return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string();
}
long long integer(const redisReply* r) { return r && r->type == REDIS_REPLY_INTEGER ? r->integer : 0; }
std::string ms(Clock::duration d) {
  return std::to_string(std::max<long long>(1, std::chrono::duration_cast<milliseconds>(d).count()));
}

// hiredis's event hooks on an io_context: it says when it wants to read or
// write its socket, Asio says when it can.
struct Events : std::enable_shared_from_this<Events> {
  Events(net::io_context& io, redisAsyncContext* context) : sd(io, context->c.fd), ac(context) {}
  net::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool reading = false, writing = false, readArmed = false, writeArmed = false, dead = false;

  void armRead() {
    if (readArmed || dead || !reading) return;
    readArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->readArmed = false;
      if (ec || self->dead) return;
      if (self->reading) redisAsyncHandleRead(self->ac);  // may free the context: dead then
      self->armRead();
    });
  }
  void armWrite() {
    if (writeArmed || dead || !writing) return;
    writeArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->writeArmed = false;
      if (ec || self->dead) return;
      if (self->writing) redisAsyncHandleWrite(self->ac);
      self->armWrite();
    });
  }

  static Events& of(void* data) { return **static_cast<std::shared_ptr<Events>*>(data); }
  static void attach(net::io_context& io, redisAsyncContext* ac) {
    ac->ev.data = new std::shared_ptr<Events>(std::make_shared<Events>(io, ac));
    ac->ev.addRead = [](void* d) {
      of(d).reading = true;
      of(d).armRead();
    };
    ac->ev.delRead = [](void* d) { of(d).reading = false; };
    ac->ev.addWrite = [](void* d) {
      of(d).writing = true;
      of(d).armWrite();
    };
    ac->ev.delWrite = [](void* d) { of(d).writing = false; };
    ac->ev.cleanup = [](void* d) {
      auto* holder = static_cast<std::shared_ptr<Events>*>(d);
      Events& e = **holder;
      e.dead = true;
      e.reading = e.writing = false;
      e.sd.release();  // hiredis closes the socket itself
      delete holder;
    };
  }
};

// One connection to Redis that makes itself anew when it is lost.
class Link {
 public:
  using Done = std::function<void(redisReply*)>;

  Link(net::io_context& io, std::string host, int port, std::string what)
      : io_(io), host_(std::move(host)), port_(port), what_(std::move(what)), watchdog_(io), redial_(io) {}
  ~Link() { stop(); }

  // Called after every (re)connect, before anything else is sent.
  std::function<void(bool again)> onConnected;

  void start() {
    dial();
    watch();
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    watchdog_.cancel();
    redial_.cancel();
    if (ac_) {
      redisAsyncContext* ac = ac_;
      ac_ = nullptr;
      redisAsyncFree(ac);  // every callback hears "no reply"; stopped_ keeps them quiet
    }
  }

  // Connected and answering in time.
  bool up() const { return ac_ && connected_ && !slow_; }

  // Sends args once; done hears the reply, or nullptr when there is none in
  // time (or Redis is away). evenIfSlow: still send it while Redis is slow,
  // for commands that should run late rather than not at all.
  void command(const std::vector<std::string>& args, Done done, bool evenIfSlow = false) {
    if (stopped_ || !ac_ || (!connected_ && !evenIfSlow) || (slow_ && !evenIfSlow)) {
      if (done) net::post(io_, [done = std::move(done)] { done(nullptr); });
      return;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending->sent = Clock::now();
    pending->link = this;
    auto* holder = new std::shared_ptr<Pending>(pending);
    if (redisAsyncCommandArgv(ac_, &Link::replied, holder, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      delete holder;
      if (pending->done) net::post(io_, [d = std::move(pending->done)] { d(nullptr); });
      return;
    }
    inflight_.push_back(std::move(pending));
  }

  // Subscribes on this connection; handler gets every message's payload.
  void subscribe(const std::string& channel, std::function<void(std::string)> handler) {
    if (!ac_) return;
    handler_ = std::move(handler);
    redisAsyncCommand(ac_, &Link::message, this, "SUBSCRIBE %b", channel.data(), channel.size());
  }

 private:
  struct Pending {
    Done done;
    Clock::time_point sent;
    Link* link = nullptr;
    bool replied = false;   // Redis answered (or the connection ended)
    bool answered = false;  // done has been called
  };

  static void replied(redisAsyncContext*, void* r, void* priv) {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(priv);
    std::shared_ptr<Pending> p = std::move(*holder);
    delete holder;
    p->replied = true;
    Link* link = p->link;
    if (link->stopped_) return;
    auto* reply = static_cast<redisReply*>(r);
    if (reply && link->slow_) {
      link->slow_ = false;
      log::line("signal: Redis answers again");
    }
    if (reply && reply->type == REDIS_REPLY_ERROR) {
      log::line("signal: Redis: " + std::string(reply->str, reply->len));
      reply = nullptr;
    }
    if (!p->answered) {
      p->answered = true;
      if (p->done) p->done(reply);
    }
    while (!link->inflight_.empty() && link->inflight_.front()->replied) link->inflight_.pop_front();
  }

  static void message(redisAsyncContext*, void* r, void* priv) {
    auto* link = static_cast<Link*>(priv);
    auto* m = static_cast<redisReply*>(r);
    if (link->stopped_ || !m || m->type != REDIS_REPLY_ARRAY || m->elements != 3) return;
    // A message's payload, or an empty one for the confirmation of the
    // subscription (mail is never empty).
    std::string kind = str(m->element[0]);
    if (!link->handler_) return;
    if (kind == "message") link->handler_(str(m->element[2]));
    if (kind == "subscribe") link->handler_({});
  }

  void dial() {
    if (stopped_) return;
    redisAsyncContext* ac = redisAsyncConnect(host_.c_str(), port_);
    if (!ac) return redialLater("out of memory");
    if (ac->err) {
      std::string why = ac->errstr;
      redisAsyncFree(ac);
      return redialLater(why);
    }
    ac->data = this;
    Events::attach(io_, ac);
    ac_ = ac;
    connected_ = false;
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
      auto* link = static_cast<Link*>(c->data);
      if (link->ac_ != c) return;  // our own stop() or drop()
      link->lost(c->errstr[0] ? c->errstr : "connection closed");
    });
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      auto* link = static_cast<Link*>(c->data);
      if (link->ac_ != c) return;
      if (status != REDIS_OK) {
        // hiredis frees the context after this callback.
        link->ac_ = nullptr;
        link->redialLater(c->errstr);
        return;
      }
      link->connected_ = true;
      link->slow_ = false;
      link->lastAnswer_ = Clock::now();
      bool again = link->everConnected_;
      link->everConnected_ = true;
      link->away_ = false;
      if (link->onConnected) link->onConnected(again);
    });
  }

  void lost(const std::string& why) {
    ac_ = nullptr;
    connected_ = false;
    redialLater(why);
  }

  void redialLater(const std::string& why) {
    if (stopped_) return;
    if (!away_) log::line("signal: lost the Redis " + what_ + " connection (" + why + "), connecting again");
    away_ = true;
    redial_.expires_after(kRedialPause);
    redial_.async_wait([this](boost::system::error_code ec) {
      if (!ec) dial();
    });
  }

  // Gives up commands that wait too long, and a connection that answers
  // nothing at all.
  void watch() {
    watchdog_.expires_after(milliseconds(100));
    watchdog_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      auto now = Clock::now();
      if (!inflight_.empty()) {
        auto oldest = inflight_.front()->sent;
        if (now - oldest > kAnswerWithin) {
          if (!slow_) log::line("signal: Redis is not answering; serving what this node can alone");
          slow_ = true;
          for (auto& p : inflight_) {
            if (!p->answered) {
              p->answered = true;
              if (p->done) std::exchange(p->done, nullptr)(nullptr);
            }
          }
        }
        if (ac_ && (now - oldest > kGiveUpAfter || inflight_.size() > kMaxUnanswered)) {
          redisAsyncContext* ac = ac_;
          ac_ = nullptr;
          connected_ = false;
          redisAsyncFree(ac);
          inflight_.clear();
          redialLater("no answer");
        }
      }
      watch();
    });
  }

  net::io_context& io_;
  std::string host_;
  int port_;
  std::string what_;
  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false, everConnected_ = false, slow_ = false, away_ = false, stopped_ = false;
  Clock::time_point lastAnswer_{};
  std::deque<std::shared_ptr<Pending>> inflight_;
  std::function<void(std::string)> handler_;
  net::steady_timer watchdog_, redial_;
};

class RedisDirectory final : public Directory {
 public:
  RedisDirectory(net::io_context& io, std::string host, int port)
      : io_(io), node_(randomNodeName()), cmd_(io, host, port, "command"), sub_(io, host, port, "subscription") {}
  ~RedisDirectory() override { stop(); }

  const std::string& node() const override { return node_; }

  void claim(const std::string& id, const HostEntry& e, const AttemptKeys& k, const AttemptPolicy& policy, bool paced,
             std::function<void(std::optional<ClaimResult>)> done) override {
    cmd_.command({"EVAL", kClaim, "4", hostKey(id), lockKey(k.address), lockKey(k.id), failKey(k.pair), node_, e.hash,
                  e.os, e.name, std::to_string(kEntryTTL.count()), std::to_string(policy.freeFailures),
                  paced ? "1" : "0"},
                 [this, id, e, done = std::move(done)](redisReply* r) {
                   if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return done(std::nullopt);
                   ClaimResult out;
                   long long kind = integer(r->element[0]);
                   out.kind = kind == 1   ? ClaimResult::claimed
                              : kind == 2 ? ClaimResult::locked
                              : kind == 3 ? ClaimResult::wait
                                          : ClaimResult::inUse;
                   out.previousNode = str(r->element[1]);
                   out.lock = milliseconds(integer(r->element[2]));
                   if (out.kind == ClaimResult::claimed) owned_.insert_or_assign(id, e);
                   done(out);
                 });
  }

  void release(const std::string& id) override {
    owned_.erase(id);
    cmd_.command({"EVAL", kRelease, "1", hostKey(id), node_}, nullptr, true);
  }

  void loginFacts(const std::string& id, const AttemptKeys& k, bool paced, Clock::duration interval,
                  std::function<void(std::optional<LoginFacts>)> done) override {
    cmd_.command({"EVAL", kFacts, "7", lockKey(k.address), lockKey(k.id), failKey(k.pair), lockKey(k.lookup),
                  hostKey(id), "farlook:turn:" + id, "farlook:turn-owed:" + id, paced ? "1" : "0", ms(interval), node_},
                 [done = std::move(done)](redisReply* r) {
                   if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 9) return done(std::nullopt);
                   LoginFacts f;
                   f.addressLock = milliseconds(integer(r->element[0]));
                   f.idLock = milliseconds(integer(r->element[1]));
                   f.pairFailures = static_cast<int>(integer(r->element[2]));
                   f.lookupLock = milliseconds(integer(r->element[3]));
                   if (!str(r->element[4]).empty())
                     f.host = HostEntry{str(r->element[4]), str(r->element[5]), str(r->element[6]), str(r->element[7])};
                   f.turnWait = milliseconds(integer(r->element[8]));
                   done(std::move(f));
                 });
  }

  void fail(std::vector<std::pair<std::string, AttemptPolicy>> keys,
            std::function<void(std::optional<Clock::duration>)> done) override {
    std::vector<std::string> args{"EVAL", kFail, std::to_string(keys.size() * 2)};
    for (const auto& [key, p] : keys) {
      args.push_back(failKey(key));
      args.push_back(lockKey(key));
    }
    for (const auto& [key, p] : keys) {
      args.push_back(ms(p.forgetAfter));
      args.push_back(std::to_string(p.freeFailures));
      args.push_back(ms(p.firstLockout));
      args.push_back(ms(p.maxLockout));
    }
    // Sent even while Redis is slow: a failure counted late is still counted.
    cmd_.command(
        args,
        [this, keys = std::move(keys), done = std::move(done)](redisReply* r) {
          if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != keys.size() * 2) return done(std::nullopt);
          Clock::duration longest{};
          for (std::size_t i = 0; i < keys.size(); ++i) {
            Clock::duration lock = milliseconds(integer(r->element[2 * i + 1]));
            if (lock > Clock::duration::zero())
              remember(keys[i].first, lock, static_cast<int>(integer(r->element[2 * i])), keys[i].second, false);
            longest = std::max(longest, lock);
          }
          done(longest);
        },
        true);
  }

  void rightPin(const AttemptKeys& k, const AttemptPolicy& policy) override {
    kept_.erase(k.pair);
    cmd_.command({"EVAL", kRightPin, "5", failKey(k.pair), failKey(k.address), failKey(k.id), lockKey(k.id),
                  lockKey(k.pair), std::to_string(policy.freeFailures)},
                 nullptr, true);
  }

  void keepLock(const std::string& key, Clock::duration left, int failures, const AttemptPolicy& policy) override {
    if (left > Clock::duration::zero()) remember(key, left, failures, policy, true);
  }

  void send(const std::string& node, const std::string& payload) override {
    // Never again: a PUBLISH that got no answer may still run.
    cmd_.command({"PUBLISH", mailbox(node), payload}, nullptr, true);
  }

  bool start(std::function<void(std::string)> handler, std::string& error) override {
    handler_ = std::move(handler);
    sub_.onConnected = [this](bool again) {
      if (again) log::line("signal: the Redis subscription is back");
      sub_.subscribe(mailbox(node_), [this](std::string m) {
        if (m.empty()) {
          subscribed_ = true;  // the confirmation
          return;
        }
        if (handler_) handler_(std::move(m));
      });
    };
    cmd_.onConnected = [this](bool again) {
      if (again) heartbeat({}, nullptr);  // write back at once what Redis may have lost
    };
    sub_.start();
    cmd_.start();
    // Mail sent to this node right after its start must find it listening.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while ((!subscribed_ || !cmd_.up()) && Clock::now() < deadline) io_.run_one_for(milliseconds(50));
    io_.restart();
    if (!subscribed_ || !cmd_.up()) {
      error = "cannot subscribe to this node's Redis mailbox";
      return false;
    }
    heartbeat({}, nullptr);
    return true;
  }

  void heartbeat(std::vector<std::string> watch, std::function<void(std::vector<std::string>)> gone) override {
    if (!cmd_.up()) return;  // a beat while Redis is away proves nothing
    auto now = Clock::now();
    std::erase_if(kept_, [&](const auto& kv) { return kv.second.until <= now; });
    cmd_.command({"EVAL", kAlive, "1", nodeKey(node_), std::to_string(kEntryTTL.count())}, [this](redisReply* r) {
      if (!r) return;
      // Missing: Redis lost everything, or this node was cut off from it for
      // a while; others may not have written theirs back yet either.
      lostAll_ = integer(r) == 0;
      writeBack(lostAll_);
    });
    std::string ttl = std::to_string(kEntryTTL.count());
    if (!owned_.empty()) {
      auto restored = std::make_shared<long long>(0);
      auto batches = std::make_shared<std::size_t>((owned_.size() + kRefreshBatch - 1) / kRefreshBatch);
      std::vector<std::string> args;
      std::size_t inBatch = 0;
      auto flush = [&] {
        args[2] = std::to_string(inBatch);
        // The keys go before the values: rebuilt in that order.
        std::vector<std::string> keys, values{node_, ttl};
        for (std::size_t i = 0; i < inBatch; ++i) {
          keys.push_back(std::move(args[3 + 4 * i]));
          for (int v = 1; v <= 3; ++v) values.push_back(std::move(args[3 + 4 * i + v]));
        }
        std::vector<std::string> cmd{"EVAL", kRefresh, args[2]};
        cmd.insert(cmd.end(), keys.begin(), keys.end());
        cmd.insert(cmd.end(), values.begin(), values.end());
        cmd_.command(cmd, [restored, batches](redisReply* r) {
          *restored += integer(r);
          if (--*batches == 0 && *restored > 0)
            log::line("signal: wrote back " + std::to_string(*restored) + " host entries Redis had lost");
        });
        args.clear();
        inBatch = 0;
      };
      for (const auto& [id, e] : owned_) {
        if (args.empty()) args = {"EVAL", kRefresh, ""};
        args.insert(args.end(), {hostKey(id), e.hash, e.os, e.name});
        if (++inBatch == kRefreshBatch) flush();
      }
      if (inBatch > 0) flush();
    }
    if (watch.empty() || !gone) {
      misses_.clear();
      return;
    }
    std::vector<std::string> args{"EVAL", kWhoLives, std::to_string(watch.size())};
    for (const auto& n : watch) args.push_back(nodeKey(n));
    cmd_.command(args, [this, watch, gone = std::move(gone)](redisReply* r) {
      if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != watch.size() || lostAll_) return;
      std::map<std::string, int> misses;
      std::vector<std::string> dead;
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if (integer(r->element[i]) == 1) continue;
        int n = misses_[watch[i]] + 1;
        if (n >= kMissesForGone)
          dead.push_back(watch[i]);
        else
          misses[watch[i]] = n;
      }
      misses_ = std::move(misses);
      if (!dead.empty()) gone(dead);
    });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    // Let this node's entries go at once rather than when they expire; the
    // commands go out as the connection closes (a best effort).
    sub_.stop();
    cmd_.stop();
  }

 private:
  struct KeptLock {
    Clock::time_point until;
    int failures;
    Clock::duration forget;
    bool dirty;  // counted while Redis was away: not in Redis yet
  };

  static std::string hostKey(const std::string& id) { return "farlook:host:" + id; }
  static std::string failKey(const std::string& key) { return "farlook:fail:" + key; }
  static std::string lockKey(const std::string& key) { return "farlook:lock:" + key; }
  static std::string mailbox(const std::string& node) { return "farlook:mail:" + node; }
  static std::string nodeKey(const std::string& node) { return "farlook:node:" + node; }

  void remember(const std::string& key, Clock::duration left, int failures, const AttemptPolicy& p, bool dirty) {
    if (kept_.size() >= kMaxKeptLocks && !kept_.count(key)) return;
    KeptLock& k = kept_[key];
    k.until = std::max(k.until, Clock::now() + left);
    k.failures = std::max(k.failures, failures);
    k.forget = p.forgetAfter;
    k.dirty = k.dirty || dirty;
  }

  // Lock-outs counted while Redis was away, or all of them when Redis lost
  // its data: written where they are missing.
  void writeBack(bool all) {
    auto now = Clock::now();
    int written = 0;
    for (auto& [key, k] : kept_) {
      if (k.until <= now || !(all || k.dirty)) continue;
      k.dirty = false;
      ++written;
      cmd_.command({"EVAL", kKeepLock, "2", lockKey(key), failKey(key), ms(k.until - now), std::to_string(k.failures),
                    ms(k.forget)},
                   nullptr, true);
    }
    if (written > 0) log::line("signal: wrote back " + std::to_string(written) + " lock-outs");
  }

  net::io_context& io_;
  std::string node_;
  Link cmd_, sub_;
  // What this node claimed, kept to write it back should Redis lose it.
  std::map<std::string, HostEntry> owned_;
  std::unordered_map<std::string, KeptLock> kept_;
  std::map<std::string, int> misses_;  // watched nodes found without a sign of life
  std::function<void(std::string)> handler_;
  bool subscribed_ = false;
  bool lostAll_ = false;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Directory> connectRedisDirectory(const std::string& url, net::io_context& io, std::string& error) {
  std::string host;
  int port = 0;
  if (!parseRedisURL(url, host, port)) {
    error = "bad Redis URL " + url + " (redis://HOST:PORT)";
    return nullptr;
  }
  if (!probe(host, port, error)) return nullptr;
  return std::make_unique<RedisDirectory>(io, host, port);
}

}  // namespace farlook::signal
