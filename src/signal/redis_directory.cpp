// The Directory kept in Redis, through hiredis: blocking commands with a
// short time limit on the hub's thread (a loopback round trip is tens of
// microseconds), and one thread of its own that waits on the subscription
// of this node's mailbox. Mail goes by pub/sub, one channel per node: a
// message for a node that is gone has nobody to read it and should be lost,
// which pub/sub does and a stream would not (streams would keep it).
#include <hiredis/hiredis.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "signal/directory.h"

namespace farlook::signal {

Clock::duration lockoutAfter(int n, const AttemptPolicy& policy) {
  int beyond = n - policy.freeFailures;
  if (beyond <= 0) return Clock::duration::zero();
  Clock::duration lock = policy.firstLockout;
  for (int i = 1; i < beyond && lock < policy.maxLockout; ++i) lock *= 2;
  return std::min(lock, policy.maxLockout);
}

namespace {

using std::chrono::milliseconds;

// Entries of a node that stopped refreshing them are gone after this.
constexpr milliseconds kEntryTTL{5000};
constexpr timeval kCommandTimeout{1, 0};
// Between tries to subscribe again while Redis is away.
constexpr milliseconds kResubscribePause{500};

// Claims an ID: refused (0) when it is held with another hash; otherwise
// {1, previous node or ""}.
constexpr const char* kClaim = R"(
local cur = redis.call('HMGET', KEYS[1], 'node', 'hash')
if cur[2] and cur[2] ~= ARGV[2] then return {0, cur[1] or ''} end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'hash', ARGV[2], 'os', ARGV[3], 'name', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return {1, cur[1] or ''}
)";
constexpr const char* kRelease = R"(
if redis.call('HGET', KEYS[1], 'node') == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
)";
// Keeps an entry of this node alive; writes it back (1) when Redis lost it,
// as a restarted Redis does, but never over another node's claim.
constexpr const char* kRefresh = R"(
local node = redis.call('HGET', KEYS[1], 'node')
if node == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 0 end
if node then return 0 end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'hash', ARGV[3], 'os', ARGV[4], 'name', ARGV[5])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)";
constexpr const char* kFail = R"(
local n = redis.call('INCR', KEYS[1])
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return n
)";

constexpr const char* kForgive = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local n = redis.call('DECRBY', KEYS[1], ARGV[1])
if n <= 0 then redis.call('DEL', KEYS[1]) end
return n
)";

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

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

Context dial(const std::string& host, int port, std::string& error) {
  Context c(redisConnectWithTimeout(host.c_str(), port, kCommandTimeout));
  if (!c || c->err) {
    error = "cannot reach Redis at " + host + ":" + std::to_string(port) + ": " + (c ? c->errstr : "out of memory");
    return nullptr;
  }
  redisSetTimeout(c.get(), kCommandTimeout);
  return c;
}

class RedisDirectory final : public Directory {
 public:
  RedisDirectory(std::string host, int port, Context ctx)
      : host_(std::move(host)), port_(port), ctx_(std::move(ctx)), node_(randomNodeName()) {}
  ~RedisDirectory() override { stop(); }

  const std::string& node() const override { return node_; }

  bool claim(const std::string& id, const HostEntry& e, std::string& previousNode) override {
    std::string ttl = std::to_string(kEntryTTL.count());
    Reply r = command({"EVAL", kClaim, "1", hostKey(id), node_, e.hash, e.os, e.name, ttl});
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;  // fails closed
    if (r->element[0]->integer != 1) return false;
    previousNode = str(r->element[1]);
    if (previousNode == node_) previousNode.clear();
    owned_.insert_or_assign(id, e);
    return true;
  }

  void release(const std::string& id) override {
    owned_.erase(id);
    command({"EVAL", kRelease, "1", hostKey(id), node_});
  }

  std::optional<HostEntry> lookup(const std::string& id) override {
    Reply r = command({"HMGET", hostKey(id), "node", "hash", "os", "name"});
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 4 || r->element[0]->type != REDIS_REPLY_STRING)
      return std::nullopt;
    return HostEntry{str(r->element[0]), str(r->element[1]), str(r->element[2]), str(r->element[3])};
  }

  Clock::duration lockedFor(const std::string& key, const AttemptPolicy& policy) override {
    Reply r = command({"PTTL", lockKey(key)});
    if (!r || r->type != REDIS_REPLY_INTEGER) return policy.firstLockout;  // fails closed
    return r->integer > 0 ? milliseconds(r->integer) : Clock::duration::zero();
  }

  Clock::duration fail(const std::string& key, const AttemptPolicy& policy) override {
    auto forget = std::chrono::duration_cast<milliseconds>(policy.forgetAfter).count();
    Reply r = command({"EVAL", kFail, "1", failKey(key), std::to_string(forget)});
    if (!r || r->type != REDIS_REPLY_INTEGER) return policy.firstLockout;
    Clock::duration lock = lockoutAfter(static_cast<int>(r->integer), policy);
    auto ms = std::chrono::duration_cast<milliseconds>(lock).count();
    if (ms > 0) command({"SET", lockKey(key), "1", "PX", std::to_string(ms)});
    return lock;
  }

  int failures(const std::string& key) override {
    Reply r = command({"GET", failKey(key)});
    if (!r || r->type != REDIS_REPLY_STRING) return 0;
    return std::atoi(r->str);
  }

  void succeed(const std::string& key) override { command({"DEL", failKey(key), lockKey(key)}); }

  void forgive(const std::string& key, int n) override {
    if (n > 0) command({"EVAL", kForgive, "1", failKey(key), std::to_string(n)});
  }

  void send(const std::string& node, const std::string& payload) override {
    command({"PUBLISH", mailbox(node), payload});
  }

  bool start(std::function<void(std::string)> handler, std::function<void(std::function<void()>)> post,
             std::string& error) override {
    Context sub = subscribe(error);
    if (!sub) return false;
    reader_ = std::thread([this, sub = std::move(sub), handler = std::move(handler), post = std::move(post)]() mutable {
      while (!stopping_) {
        if (!sub) {
          // Redis went away (a restart forgets every subscription): until it
          // is back, this node's mail has nobody to read it.
          std::string ignored;  // said once, when the subscription was lost
          if (!(sub = subscribe(ignored))) {
            pause();
            continue;
          }
          log::line("signal: the Redis subscription is back");
        }
        void* raw = nullptr;
        if (redisGetReply(sub.get(), &raw) != REDIS_OK) {
          if (!stopping_)
            log::line("signal: lost the Redis subscription (" + std::string(sub->errstr) + "), subscribing again");
          forget(sub);
          continue;
        }
        Reply m(static_cast<redisReply*>(raw));
        if (m->type == REDIS_REPLY_ARRAY && m->elements == 3 && m->element[2]->type == REDIS_REPLY_STRING)
          post([handler, text = str(m->element[2])] { handler(text); });
      }
      forget(sub);
    });
    heartbeat();
    return true;
  }

  void heartbeat() override {
    // A connection that broke (Redis restarted) gets one more try on a fresh
    // one, so the lost entries are back within this beat.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ctx_ && !reconnect()) return;
      if (refresh()) return;
      ctx_.reset();
    }
  }

  void stop() override {
    if (stopping_.exchange(true)) return;
    {
      std::lock_guard lock(subMu_);
      if (subFd_ >= 0) ::shutdown(subFd_, SHUT_RDWR);
    }
    subWake_.notify_all();
    if (reader_.joinable()) reader_.join();
    std::vector<std::string> ids;
    for (const auto& [id, entry] : owned_) ids.push_back(id);
    for (const auto& id : ids) release(id);
  }

 private:
  static std::string str(const redisReply* r) {
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string();
  }
  static std::string hostKey(const std::string& id) { return "farlook:host:" + id; }
  static std::string failKey(const std::string& key) { return "farlook:fail:" + key; }
  static std::string lockKey(const std::string& key) { return "farlook:lock:" + key; }
  static std::string mailbox(const std::string& node) { return "farlook:mail:" + node; }

  Reply command(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ctx_ && !reconnect()) return nullptr;
      auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
      if (r) {
        if (r->type == REDIS_REPLY_ERROR) {
          log::line("signal: Redis: " + std::string(r->str, r->len));
          freeReplyObject(r);
          return nullptr;
        }
        return Reply(r);
      }
      ctx_.reset();
    }
    return nullptr;
  }

  // Refreshes (or writes back) every owned entry in one round trip; false
  // when the connection failed.
  bool refresh() {
    std::string ttl = std::to_string(kEntryTTL.count());
    for (const auto& [id, e] : owned_) append({"EVAL", kRefresh, "1", hostKey(id), node_, ttl, e.hash, e.os, e.name});
    int restored = 0;
    for (std::size_t i = 0; i < owned_.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx_.get(), &raw) != REDIS_OK) return false;
      Reply r(static_cast<redisReply*>(raw));
      if (r->type == REDIS_REPLY_INTEGER && r->integer == 1) ++restored;
    }
    if (restored > 0) log::line("signal: wrote back " + std::to_string(restored) + " host entries Redis had lost");
    return true;
  }

  void append(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  }

  // A connection subscribed to this node's mailbox; nullptr with error when
  // Redis cannot be reached.
  Context subscribe(std::string& error) {
    Context sub = dial(host_, port_, error);
    if (!sub) return nullptr;
    {
      // Published under the lock so that stop() can always cut the wait.
      std::lock_guard lock(subMu_);
      if (stopping_) return nullptr;
      subFd_ = sub->fd;
    }
    Reply r(static_cast<redisReply*>(redisCommand(sub.get(), "SUBSCRIBE %s", mailbox(node_).c_str())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      error = "cannot subscribe: " + (r ? std::string(r->str, r->len) : std::string(sub->errstr));
      forget(sub);
      return nullptr;
    }
    // The subscription waits for mail as long as it takes.
    redisSetTimeout(sub.get(), timeval{0, 0});
    return sub;
  }

  void forget(Context& sub) {
    {
      std::lock_guard lock(subMu_);
      subFd_ = -1;
    }
    sub.reset();
  }

  void pause() {
    std::unique_lock lock(subMu_);
    subWake_.wait_for(lock, kResubscribePause, [this] { return stopping_.load(); });
  }

  bool reconnect() {
    std::string error;
    ctx_ = dial(host_, port_, error);
    if (!ctx_) log::line("signal: " + error);
    return ctx_ != nullptr;
  }

  std::string host_;
  int port_;
  Context ctx_;
  std::string node_;
  // What this node claimed, kept to write it back should Redis lose it.
  std::map<std::string, HostEntry> owned_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex subMu_;
  std::condition_variable subWake_;
  int subFd_ = -1;  // the subscription's socket, under subMu_
};

}  // namespace

std::unique_ptr<Directory> connectRedisDirectory(const std::string& url, std::string& error) {
  std::string host;
  int port = 0;
  if (!parseRedisURL(url, host, port)) {
    error = "bad Redis URL " + url + " (redis://HOST:PORT)";
    return nullptr;
  }
  Context c = dial(host, port, error);
  if (!c) return nullptr;
  return std::make_unique<RedisDirectory>(host, port, std::move(c));
}

}  // namespace farlook::signal
