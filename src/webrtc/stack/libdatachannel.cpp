// PeerConnection and DataChannel over libdatachannel (ICE by libjuice, SCTP by
// usrsctp, DTLS by OpenSSL). The only code that includes libdatachannel.
//
// Sending. libdatachannel's send runs SCTP, DTLS and the socket write on the
// caller's thread. The frame loop must not pay that per peer, so send() only
// queues the shared frame on its channel and a small pool of sender threads
// hands it to the stack; one channel is drained by one sender at a time, so
// its messages keep their order. The buffered amount counts what waits in the
// queue as well as what the stack holds, so back-pressure sees every byte
// but what usrsctp holds itself: our build of the stack gives usrsctp no more
// than its window plus kSctpSendBuffer (cmake/libdatachannel-send-buffer.patch).
//
// Announcing. The stack opens pre-created channels in the order of its own
// hash map, which puts "frames" before "control". So only the first channel
// is made at once (it gives the offer its data section) and each further one
// is made when the one before it has opened.
//
// Authentication. libdatachannel compares the peer's DTLS certificate with
// the fingerprint of its answer and fails the connection on a mismatch; an
// answer without any fingerprint is refused here before it reaches the stack.
//
// Lifetimes. The stack calls back on threads of its own, and a stack object
// must not be destroyed on one of those. Callbacks hold weak references only,
// and the last references to stack objects are dropped on a reaper thread.
#include <rtc/rtc.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "common/base/log.h"
#include "common/base/thread_name.h"
#include "webrtc/stack/libdatachannel_testing.h"
#include "webrtc/peer_connection.h"
#include "common/base/repeat_filter.h"
#include "webrtc/sdp/sdp_facts.h"
#include "webrtc/video/video_track.h"

namespace farlook::webrtc {
namespace {

// ---- process-wide helpers ---------------------------------------------------

// A step that failed, with the stack's reason: said once, and then at most
// every ten seconds for the same step and reason (a step may fail for every
// message). A connection's own steps are counted by the connection, so that
// one connection's failures do not hide another's.
void failed(RepeatFilter& filter, std::string_view step, std::string_view reason) {
  std::string text = "webrtc: " + std::string(step) + " failed: " + std::string(reason);
  const auto leftOut = filter.admit(text, RepeatFilter::Clock::now());
  if (!leftOut) return;
  if (*leftOut > 0) text += " (and " + std::to_string(*leftOut) + " more times since)";
  log::line(text);
}

// A step of no connection.
void failed(std::string_view step, std::string_view reason) {
  static RepeatFilter* filter = new RepeatFilter(std::chrono::seconds(10));
  failed(*filter, step, reason);
}

// Drops stack objects away from the stack's own threads. Lives for the
// whole process: at exit nothing is released.
class StackReleaser {
 public:
  static StackReleaser& instance() {
    static StackReleaser* reaper = new StackReleaser;
    return *reaper;
  }
  void drop(std::shared_ptr<void> object) {
    if (!object) return;
    {
      std::lock_guard lock(mu_);
      objects_.push_back(std::move(object));
    }
    cv_.notify_one();
  }

 private:
  StackReleaser() {
    std::thread([this] {
      nameThisThread("rtc-reaper");
      for (;;) {
        std::shared_ptr<void> object;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !objects_.empty(); });
          object = std::move(objects_.front());
          objects_.pop_front();
        }
        object.reset();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<void>> objects_;
};

class Channel;

// Sender threads shared by every channel of the process. Their number is
// fixed, so it does not grow with the number of peers.
class SendPool {
 public:
  static SendPool& instance() {
    static SendPool* pool = new SendPool;
    return *pool;
  }
  void schedule(std::shared_ptr<Channel> channel) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(channel));
    }
    cv_.notify_one();
  }

 private:
  SendPool() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned workers = std::clamp(cores / 2, 1u, 4u);
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { run(); }).detach();
  }
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Channel>> ready_;
};

void setUpStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The stack gives up on a peer after five retransmissions, about six
    // seconds of silence, which a short network hiccup or a busy controller
    // can reach. Eight make it about half a minute, as long as ICE consent
    // lasts.
    rtc::SctpSettings sctp;
    sctp.maxRetransmitAttempts = 8;
    // What usrsctp itself may hold of a connection's messages beyond its
    // window (our build of the stack hands it more only below this). Beyond it,
    // messages wait where the channels' buffered amount counts them, so
    // back-pressure sees them; the host announces a maximum message size of
    // about 1 GiB, which the stack would otherwise make the send buffer.
    sctp.sendBufferSize = kSctpSendBuffer;
    rtc::SetSctpSettings(sctp);
    // The stack's own pool defaults to one thread per core; every packet
    // hops through it, and with many threads most of its time went to
    // waking them. Two cut the CPU per controller-frame by a fifth at 1 and
    // 8 peers (bench/webrtc_send_bench).
    rtc::SetThreadPoolSize(2);
    // The stack writes to standard output by default, which would break
    // the banner; its warnings and errors go to our log instead. It says
    // the same thing for every connection (a STUN server it cannot resolve
    // while offline, for each of them), so a line it repeats is written
    // once and then at most every ten minutes while it keeps coming.
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) {
      static RepeatFilter* repeats = new RepeatFilter(std::chrono::minutes(10));
      const auto leftOut = repeats->admit(message, RepeatFilter::Clock::now());
      if (!leftOut) return;
      log::line("webrtc: " + message +
                (*leftOut > 0 ? " (and " + std::to_string(*leftOut) + " more times since)" : std::string()));
    });
  });
}

// libjuice leaves loopback out of its host candidates. On a machine with no
// other address that leaves none, so there the agent is bound to 127.0.0.1:
// a controller on the same machine can still connect. With any other
// address up nothing changes.
bool loopbackOnly() {
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Where the list cannot be had (as under some emulators) the agent finds
  // no address of its own either.
  if (rc != NO_ERROR) return true;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) return false;
      if (sa->sa_family == AF_INET6 && !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr))
        return false;
    }
  }
  return true;
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  bool loopback = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr))
      continue;  // not used for candidates either
    if (i->ifa_flags & IFF_LOOPBACK) {
      loopback |= family == AF_INET;
    } else {
      other = true;
    }
  }
  freeifaddrs(list);
  return loopback && !other;
#endif
}

std::string withoutPrefix(std::string_view value, std::string_view prefix) {
  if (value.substr(0, prefix.size()) == prefix) value.remove_prefix(prefix.size());
  return std::string(value);
}

// ---- channels ------------------------------------------------------------------

// What a connection's channels share: whether it is closed, and the peer's
// maximum message size once its answer is known.
struct ChannelsShared {
  std::atomic<bool> Closed{false};  // by us
  std::atomic<bool> Ended{false};   // failed or closed by the stack
  std::atomic<uint64_t> RemoteMaxMessageSize{kDefaultMaxMessageSize};
  RepeatFilter Failures{std::chrono::seconds(10)};  // what failed() has said
};

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string label, rtc::DataChannelInit init, std::shared_ptr<ChannelsShared> shared)
      : label_(std::move(label)), init_(std::move(init)), shared_(std::move(shared)) {}
  ~Channel() override { StackReleaser::instance().drop(std::exchange(dc_, nullptr)); }

  const std::string& label() const { return label_; }
  const rtc::DataChannelInit& init() const { return init_; }

  // The stack's channel, once it exists. `opened` runs when it opens.
  void attach(std::shared_ptr<rtc::DataChannel> dc, std::function<void()> opened) {
    std::weak_ptr<Channel> weak = weak_from_this();
    dc->onOpen([opened = std::move(opened)] {
      if (opened) opened();
    });
    dc->onMessage([weak](rtc::message_variant message) {
      if (auto self = weak.lock()) self->deliver(message);
    });
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        dc_ = std::move(dc);
        return;
      }
    }
    closeStackChannel(dc);
    StackReleaser::instance().drop(std::move(dc));
  }

  ReadyState readyState() const override {
    std::lock_guard lock(mu_);
    if (closed_ || shared_->Closed || shared_->Ended) return ReadyState::Closed;
    if (!dc_) return ReadyState::Connecting;
    if (dc_->isClosed()) return ReadyState::Closed;
    return dc_->isOpen() ? ReadyState::Open : ReadyState::Connecting;
  }

  uint64_t bufferedAmount() const override {
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::lock_guard lock(mu_);
      dc = dc_;
    }
    uint64_t inStack = 0;
    if (dc) {
      try {
        inStack = dc->bufferedAmount();
      } catch (const std::exception& e) {
        failed(shared_->Failures, "reading a channel's buffered amount", e.what());
      }
    }
    return queued_.load() + inStack;
  }

  uint64_t maxMessageSize() const override { return shared_->RemoteMaxMessageSize.load(); }

  bool send(const SharedBytes& data) override { return queue(data, false); }
  bool sendText(const std::string& text) override {
    return queue(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()), true);
  }

  bool queue(const SharedBytes& data, bool text) {
    if (!data || data->size() > maxMessageSize()) return false;  // nothing queued
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || shared_->Closed || shared_->Ended || !dc_ || !dc_->isOpen()) return false;
      queue_.push_back(data);
      textAt_.push_back(text);
      queued_ += data->size();
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) SendPool::instance().schedule(shared_from_this());
    return true;
  }

  void onMessage(MessageHandler handler) override {
    std::lock_guard lock(handlerMu_);
    handler_ = std::move(handler);
  }

  // On a sender thread: hands the queued messages to the stack in order.
  void drain() {
    for (;;) {
      SharedBytes data;
      bool text = false;
      std::shared_ptr<rtc::DataChannel> dc;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || closed_) {
          scheduled_ = false;
          return;
        }
        data = std::move(queue_.front());
        queue_.pop_front();
        text = textAt_.front();
        textAt_.pop_front();
        dc = dc_;
      }
      try {
        if (dc && text)
          dc->send(std::string(data->begin(), data->end()));
        else if (dc)
          dc->send(reinterpret_cast<const std::byte*>(data->data()), data->size());
      } catch (const std::exception& e) {
        // Closed meanwhile, or over the peer's limit: this message is lost.
        if (!shared_->Closed && !shared_->Ended) failed(shared_->Failures, "sending on \"" + label_ + "\"", e.what());
      }
      queued_ -= data->size();
    }
  }

  void close() {
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (const auto& m : queue_) queued_ -= m->size();
      queue_.clear();
      textAt_.clear();
      dc = std::exchange(dc_, nullptr);
    }
    {
      std::lock_guard lock(handlerMu_);
      handler_ = nullptr;
    }
    if (dc) {
      closeStackChannel(dc);
      StackReleaser::instance().drop(std::move(dc));
    }
  }

 private:
  // Resets the channel's stream, so the peer learns of the close even if
  // the association is torn down before it notices. Once the stack has
  // begun to close the connection it closes its channels itself, on its own
  // thread, and they are left to it: the stack's close and ours would run
  // at once (its close also drops the channel's callbacks, which ours need
  // not do: they hold weak references only).
  void closeStackChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
    if (shared_->Ended || dc->isClosed()) return;
    try {
      dc->close();
    } catch (const std::exception& e) {
      failed(shared_->Failures, "closing a channel", e.what());
    }
  }

  void deliver(const rtc::message_variant& message) {
    MessageHandler handler;
    {
      std::lock_guard lock(handlerMu_);
      handler = handler_;
    }
    if (!handler || shared_->Closed) return;
    if (const auto* bytes = std::get_if<rtc::binary>(&message)) {
      handler({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, true);
    } else if (const auto* text = std::get_if<std::string>(&message)) {
      handler({reinterpret_cast<const uint8_t*>(text->data()), text->size()}, false);
    }
  }

  const std::string label_;
  const rtc::DataChannelInit init_;
  const std::shared_ptr<ChannelsShared> shared_;

  mutable std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::deque<SharedBytes> queue_;
  std::deque<bool> textAt_;  // whether each queued message goes as text
  bool scheduled_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> queued_{0};

  std::mutex handlerMu_;
  MessageHandler handler_;
};

void SendPool::run() {
  nameThisThread("sender");
  for (;;) {
    std::shared_ptr<Channel> channel;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !ready_.empty(); });
      channel = std::move(ready_.front());
      ready_.pop_front();
    }
    channel->drain();
  }
}

// ---- connections -------------------------------------------------------------------

PeerState peerState(rtc::PeerConnection::State s) {
  switch (s) {
    case rtc::PeerConnection::State::New:
      return PeerState::New;
    case rtc::PeerConnection::State::Connecting:
      return PeerState::Connecting;
    case rtc::PeerConnection::State::Connected:
      return PeerState::Connected;
    case rtc::PeerConnection::State::Disconnected:
      return PeerState::Disconnected;
    case rtc::PeerConnection::State::Failed:
      return PeerState::Failed;
    case rtc::PeerConnection::State::Closed:
      return PeerState::Closed;
  }
  return PeerState::Failed;
}

// "turn:host[:port][?transport=udp]" with its credentials; nullopt for any
// other form (the ICE agent relays over UDP only, so TCP and TLS relays are
// left out).
std::optional<rtc::IceServer> turnServer(const TurnServer& turn) {
  std::string_view url = turn.URL;
  if (url.rfind("turn:", 0) != 0) return std::nullopt;
  url.remove_prefix(5);
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view params = url.substr(q + 1);
    url = url.substr(0, q);
    if (params != "transport=udp") return std::nullopt;
  }
  std::string host;
  std::string_view port = "3478";
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = url.find(':');
    host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  unsigned n = 0;
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  try {
    return rtc::IceServer(host, static_cast<uint16_t>(n), turn.Username, turn.Credential,
                          rtc::IceServer::RelayType::TurnUdp);
  } catch (const std::exception& e) {
    failed("reading a TURN server", e.what());
    return std::nullopt;
  }
}

// Our build of the stack (cmake/libdatachannel-receive-bound.patch) keeps at
// most this much of one incoming message; an installed one without the patch
// gathers each message whole, up to the size the offer announces.
template <class StackConfiguration>
void keepOfIncoming(StackConfiguration& c, std::size_t limit) {
  if constexpr (requires { c.maxIncomingMessageSize = limit; }) c.maxIncomingMessageSize = limit;
}

class Peer final : public PeerConnection, public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(const Configuration& config) {
    rtc::Configuration c;
    for (const std::string& url : config.IceServers) {
      try {
        c.iceServers.emplace_back(url);
      } catch (const std::exception& e) {
        // An unusable URL leaves the others in place.
        failed("reading a STUN server", e.what());
      }
    }
    for (const TurnServer& turn : config.TurnServers) {
      if (auto server = turnServer(turn)) c.iceServers.push_back(std::move(*server));
    }
    c.certificateType = rtc::CertificateType::Ecdsa;  // generated anew for each connection
    c.disableAutoNegotiation = true;                  // the offer is made when asked for
    c.maxMessageSize = kOfferedMaxMessageSize;
    if (config.IncomingMessageLimit > 0)
      keepOfIncoming(c, std::min<std::size_t>(config.IncomingMessageLimit, kOfferedMaxMessageSize));
    // SRTP keys are drawn from the DTLS handshake, so a video track added by
    // a later offer needs the media transport from the start; the first
    // offer is the same either way.
    c.forceMediaTransport = true;
    // Fewer, fuller packets: 13% less CPU per frame than the stack's 1280 with
    // Chromium on loopback, and every path that carries 1500-byte Ethernet
    // frames takes it.
    c.mtu = 1500;
    if (loopbackOnly()) c.bindAddress = "127.0.0.1";
    pc_ = std::make_shared<rtc::PeerConnection>(std::move(c));
  }

  // May run on a thread of the stack (a callback held the last reference),
  // where the stack's own close must not run: its destructor, on the
  // reaper thread, closes instead.
  ~Peer() override {
    closeLocal();
    StackReleaser::instance().drop(std::move(pc_));
  }

  // After construction, when weak references to this can be made.
  void start() {
    std::weak_ptr<Peer> weak = weak_from_this();
    pc_->onLocalCandidate([weak](rtc::Candidate candidate) {
      if (auto self = weak.lock()) self->localCandidate(candidate);
    });
    pc_->onGatheringStateChange([weak](rtc::PeerConnection::GatheringState state) {
      if (state != rtc::PeerConnection::GatheringState::Complete) return;
      if (auto self = weak.lock()) self->gatheringComplete();
    });
    pc_->onStateChange([weak](rtc::PeerConnection::State state) {
      if (auto self = weak.lock()) self->stateChanged(peerState(state));
    });
  }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override {
    if (shared_->Closed) return nullptr;
    rtc::DataChannelInit options;
    options.reliability.unordered = !init.Ordered;
    if (init.MaxRetransmits) options.reliability.maxRetransmits = *init.MaxRetransmits;
    auto channel = std::make_shared<Channel>(label, std::move(options), shared_);
    bool now = false;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = channels_.size();
      channels_.push_back(channel);
      // A channel asked for after the others have opened (the files
      // channel) is made at once; else it waits its turn.
      now = std::exchange(chainIdle_, false);
    }
    if (now && !open(index)) return nullptr;
    return channel;
  }

  void onLocalCandidate(CandidateHandler handler) override {
    std::lock_guard lock(handlersMu_);
    candidateHandler_ = std::move(handler);
  }

  void onStateChange(StateHandler handler) override {
    std::lock_guard lock(handlersMu_);
    stateHandler_ = std::move(handler);
  }

  std::optional<Description> createOffer() override {
    if (shared_->Closed) return std::nullopt;
    try {
      // The stack makes the offer and applies it in one step.
      pc_->setLocalDescription(rtc::Description::Type::Offer);
      if (auto local = pc_->localDescription()) {
        offered_ = true;
        return Description{local->typeString(), std::string(*local)};
      }
      failed(shared_->Failures, "making the offer", "the stack made no description");
    } catch (const std::exception& e) {
      failed(shared_->Failures, "making the offer", e.what());
    }
    return std::nullopt;
  }

  bool setLocalDescription(const Description& d) override {
    // createOffer has applied it already; any other local description is
    // not ours to make.
    return !shared_->Closed && offered_ && d.Type == "offer";
  }

  std::optional<Description> localDescription() override {
    if (shared_->Closed) return std::nullopt;
    try {
      if (auto local = pc_->localDescription()) return Description{local->typeString(), std::string(*local)};
    } catch (const std::exception& e) {
      failed(shared_->Failures, "reading the local description", e.what());
    }
    return std::nullopt;
  }

  bool setRemoteDescription(const Description& d) override {
    if (shared_->Closed) return false;
    // The host always offers, so only an answer can follow.
    if (d.Type != "answer" && d.Type != "pranswer") return false;
    const SDPFacts facts = readSDPFacts(d.SDP);
    const bool answered = hasRemoteDescription();
    if (facts.Fingerprints.empty()) {
      // A session that has its answer goes on unchanged; one that has none
      // has nothing to authenticate its peer with and cannot go on.
      if (answered) {
        failed(shared_->Failures, "applying a further answer", "it has no fingerprint; the session goes on as it was");
        return false;
      }
      failed(shared_->Failures, "applying the answer", "it has no fingerprint");
      close();
      return false;
    }
    try {
      pc_->setRemoteDescription(rtc::Description(withPlainMaxMessageSize(d.SDP), d.Type));
    } catch (const std::exception& e) {
      failed(shared_->Failures, answered ? "applying a further answer" : "applying the answer", e.what());
      return false;
    }
    shared_->RemoteMaxMessageSize = facts.MaxMessageSize;
    if (auto video = videoTrack()) video->answered(d.SDP);
    return true;
  }

  std::shared_ptr<VideoTrack> addVideoTrack(const std::vector<std::string>& codecs) override {
    if (shared_->Closed) return nullptr;
    std::lock_guard lock(mu_);
    if (video_ && video_->state() != VideoTrackState::Closed) return video_;
    video_ = detail::addVideoTrack(*pc_, codecs);
    return video_;
  }

  bool addIceCandidate(const std::string& candidate) override {
    if (shared_->Closed) return false;
    const std::string value = withoutPrefix(withoutPrefix(candidate, "a="), "candidate:");
    if (value.empty()) return true;  // an end-of-candidates marker adds nothing
    try {
      const auto remote = pc_->remoteDescription();
      if (!remote) return false;  // early candidates are not held back
      const std::string mid = remote->hasApplication() ? remote->application()->mid() : std::string("0");
      pc_->addRemoteCandidate(rtc::Candidate("candidate:" + value, mid));
      return true;
    } catch (const std::exception& e) {
      failed(shared_->Failures, "adding a remote candidate", e.what());
      return false;
    }
  }

  void close() override {
    if (!closeLocal()) return;
    try {
      pc_->close();
    } catch (const std::exception& e) {
      failed(shared_->Failures, "closing a connection", e.what());
    }
  }

  std::vector<std::string> iceServerHosts() const {
    std::vector<std::string> hosts;
    if (const auto* c = pc_->config())
      for (const auto& s : c->iceServers) hosts.push_back(s.hostname + ":" + std::to_string(s.port));
    return hosts;
  }

  std::optional<std::string> bindAddress() const {
    const auto* c = pc_->config();
    return c ? c->bindAddress : std::nullopt;
  }

 private:
  bool hasRemoteDescription() const {
    try {
      return pc_->remoteDescription().has_value();
    } catch (const std::exception& e) {
      failed(shared_->Failures, "reading the remote description", e.what());
      return false;  // as if there were none
    }
  }

  // Ends everything of ours; false when that had been done already.
  bool closeLocal() {
    if (shared_->Closed.exchange(true)) return false;
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard lock(mu_);
      channels = channels_;
    }
    for (const auto& ch : channels) ch->close();
    if (auto video = videoTrack()) video->close();
    {
      std::lock_guard lock(handlersMu_);
      candidateHandler_ = nullptr;
      stateHandler_ = nullptr;
    }
    return true;
  }

  // Makes the stack's channel for channels_[index]; the next one follows
  // once this one has opened.
  bool open(std::size_t index) {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mu_);
      if (index >= channels_.size()) {
        chainIdle_ = true;
        return true;
      }
      channel = channels_[index];
    }
    if (shared_->Closed) return false;
    try {
      auto dc = pc_->createDataChannel(channel->label(), channel->init());
      std::weak_ptr<Peer> weak = weak_from_this();
      channel->attach(std::move(dc), [weak, index] {
        if (auto self = weak.lock()) self->open(index + 1);
      });
      return true;
    } catch (const std::exception& e) {
      failed(shared_->Failures, "making the \"" + channel->label() + "\" channel", e.what());
      return false;
    }
  }

  void localCandidate(const rtc::Candidate& candidate) {
    if (shared_->Closed) return;
    CandidateHandler handler;
    {
      std::lock_guard lock(handlersMu_);
      handler = candidateHandler_;
    }
    if (!handler) return;
    LocalCandidate c;
    c.Candidate = withoutPrefix(candidate.candidate(), "a=");
    if (c.Candidate.rfind("candidate:", 0) != 0) c.Candidate = "candidate:" + c.Candidate;
    c.SDPMid = candidate.mid();
    c.SDPMLineIndex = 0;  // the offer has its one section only
    handler(c);
  }

  void gatheringComplete() {
    if (shared_->Closed) return;
    CandidateHandler handler;
    {
      std::lock_guard lock(handlersMu_);
      handler = candidateHandler_;
    }
    if (handler) handler(std::nullopt);
  }

  void stateChanged(PeerState state) {
    // A failed DTLS handshake (a certificate that does not match the answer,
    // say) ends here too: no channel counts as open after it.
    if (state == PeerState::Failed || state == PeerState::Closed) shared_->Ended = true;
    StateHandler handler;
    {
      std::lock_guard lock(handlersMu_);
      handler = stateHandler_;
    }
    if (handler) handler(state);
  }

  std::shared_ptr<rtc::PeerConnection> pc_;
  const std::shared_ptr<ChannelsShared> shared_ = std::make_shared<ChannelsShared>();
  std::atomic<bool> offered_{false};

  std::shared_ptr<detail::StackVideoTrack> videoTrack() {
    std::lock_guard lock(mu_);
    return video_;
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Channel>> channels_;
  bool chainIdle_ = true;  // no channel waits for the one before it to open
  std::shared_ptr<detail::StackVideoTrack> video_;

  std::mutex handlersMu_;
  CandidateHandler candidateHandler_;
  StateHandler stateHandler_;
};

}  // namespace

void initialize() { setUpStack(); }

std::shared_ptr<PeerConnection> createPeerConnection(const Configuration& config) {
  initialize();
  try {
    auto peer = std::make_shared<Peer>(config);
    peer->start();
    return peer;
  } catch (const std::exception& e) {
    failed("making a peer connection", e.what());  // no sockets left, say
    return nullptr;
  }
}

namespace testing {

std::vector<std::string> iceServerHosts(const PeerConnection& pc) {
  const auto* peer = dynamic_cast<const Peer*>(&pc);
  return peer ? peer->iceServerHosts() : std::vector<std::string>{};
}

std::optional<std::string> bindAddress(const PeerConnection& pc) {
  const auto* peer = dynamic_cast<const Peer*>(&pc);
  return peer ? peer->bindAddress() : std::nullopt;
}

}  // namespace testing

}  // namespace farlook::webrtc
