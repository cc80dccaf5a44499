// PeerConnection and DataChannel over GStreamer's webrtcbin: one pipeline
// holding one webrtcbin per peer connection.
//
// Threads. The public calls come from the host's own threads and may wait on
// webrtcbin promises. webrtcbin calls back on threads of its own; a callback
// never waits on a promise or changes a pipeline's state (that hangs), so a
// close decided inside one is handed to the closer thread below.
//
// Authentication. webrtcbin does not compare the peer's DTLS certificate
// with the a=fingerprint of its answer, so this wrapper does: until the
// certificate is known to match, nothing received is handed to the message
// handlers and no channel counts as open; on a mismatch, or an answer that
// carries no fingerprint, the connection is closed.
#include <ifaddrs.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "webrtc/peer_connection.h"
#include "webrtc/sdp_facts.h"

namespace farlook::webrtc {
namespace {

// ---- ownership helpers ------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct SDPFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SDPRef = std::unique_ptr<GstSDPMessage, SDPFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GStr = std::unique_ptr<gchar, GFree>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorRef = std::unique_ptr<GError, ErrorFree>;

struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructureRef = std::unique_ptr<GstStructure, StructureFree>;

// ---- the closer thread --------------------------------------------------------

// Runs closes decided inside webrtcbin callbacks, one after the other. It
// lives for the whole process, like GStreamer itself.
class Closer {
 public:
  static Closer& instance() {
    static Closer* closer = new Closer;  // never destroyed: its thread may still run at exit
    return *closer;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Closer() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// ---- small conversions ----------------------------------------------------------

std::optional<GstWebRTCSDPType> sdpType(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::nullopt;
}

std::string sdpText(const GstSDPMessage* sdp) {
  GStr text(gst_sdp_message_as_text(sdp));
  return text ? std::string(text.get()) : std::string();
}

// "stun:host:port" as webrtcbin wants it, "stun://host:port".
std::string stunURI(const std::string& server) {
  if (server.rfind("stun:", 0) != 0) return {};
  std::string rest = server.substr(5);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return rest.empty() ? std::string() : "stun://" + rest;
}

// Waits for a promise from the calling thread; true when it was answered
// without an error. The reply, if any, stays owned by the promise.
bool waitReply(GstPromise* promise, const GstStructure** reply) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
  const GstStructure* r = gst_promise_get_reply(promise);
  if (r && gst_structure_has_field(r, "error")) return false;
  if (reply) *reply = r;
  return true;
}

// libnice leaves loopback addresses out of its candidates. On a machine
// with no other address that leaves none at all, so then the loopback
// addresses are given to it by hand: a controller on the same machine can
// still connect, and with another address present nothing changes.
std::vector<std::string> loopbackOnlyAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> loopback;
  bool other = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // libnice does not use these either
    }
    if (!(i->ifa_flags & IFF_LOOPBACK)) {
      other = true;
      continue;
    }
    char text[64] = {};
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (inet_ntop(family, addr, text, sizeof text)) loopback.emplace_back(text);
  }
  freeifaddrs(list);
  return other ? std::vector<std::string>{} : loopback;
}

GstBusSyncReply dropBusMessage(GstBus*, GstMessage* message, gpointer) {
  // Dropping means owning: the message must be released here.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// ---- the shared state of one connection ------------------------------------------

enum class Verdict { Pending, Matched, Mismatched };

// How long a close waits for the peer to acknowledge the closing of open
// channels before the transports are stopped anyway.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

class Core;

// What every signal handler is connected with: a weak reference, so that a
// late callback finds the connection gone rather than freed.
struct CallbackRef {
  std::weak_ptr<Core> Owner;
  std::size_t Channel = 0;
};

void destroyCallbackRef(gpointer data, GClosure*) { delete static_cast<CallbackRef*>(data); }

class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core() { release(); }

  bool start(const Configuration& config);
  std::optional<std::size_t> createChannel(const std::string& label, const DataChannelInit& init);

  std::optional<Description> createOffer();
  bool setLocalDescription(const Description& d);
  std::optional<Description> localDescription();
  bool setRemoteDescription(const Description& d);
  bool addIceCandidate(const std::string& candidate);
  void shutdown();
  void closeLater();

  ReadyState readyState(std::size_t channel);
  uint64_t bufferedAmount(std::size_t channel);
  uint64_t maxMessageSize() const { return remoteMaxMessageSize_.load(); }
  bool send(std::size_t channel, const SharedBytes& data);

  void setCandidateHandler(CandidateHandler handler) {
    std::lock_guard lock(handlersMu_);
    candidateHandler_ = std::move(handler);
  }
  void setMessageHandler(std::size_t channel, MessageHandler handler) {
    std::lock_guard lock(handlersMu_);
    if (channel < messageHandlers_.size()) messageHandlers_[channel] = std::move(handler);
  }

  // webrtcbin callbacks
  void localCandidate(const gchar* candidate);
  void gatheringChanged(GstWebRTCICEGatheringState state);
  void message(std::size_t channel, std::span<const uint8_t> payload, bool binary);
  Verdict verify();

 private:
  template <class Fn>
  void connect(gpointer instance, const char* signal, Fn fn, std::size_t channel = 0) {
    g_signal_connect_data(instance, signal, G_CALLBACK(fn), new CallbackRef{weak_from_this(), channel},
                          destroyCallbackRef, GConnectFlags(0));
  }
  void watchDTLS();
  void release();

  // Guards the GStreamer objects below against shutdown: every use holds it
  // shared, shutdown takes it alone to clear them. Callbacks never take it.
  mutable std::shared_mutex mu_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::atomic<bool> closed_{false};
  std::mutex shutdownMu_;

  // The DTLS transport of the data section, once webrtcbin has made it, and
  // what the answer says about the peer.
  std::mutex dtlsMu_;
  GstWebRTCDTLSTransport* dtls_ = nullptr;
  std::vector<Fingerprint> fingerprints_;
  bool haveAnswer_ = false;
  std::atomic<Verdict> verdict_{Verdict::Pending};
  std::atomic<uint64_t> remoteMaxMessageSize_{kDefaultMaxMessageSize};

  std::mutex handlersMu_;
  CandidateHandler candidateHandler_;
  std::vector<MessageHandler> messageHandlers_;
  std::string mid_;  // under handlersMu_
  bool gatheringEnded_ = false;
};

// ---- callbacks -----------------------------------------------------------------

std::shared_ptr<Core> lock(gpointer data) { return static_cast<CallbackRef*>(data)->Owner.lock(); }

void onIceCandidate(GstElement*, guint, gchar* candidate, gpointer data) {
  if (auto core = lock(data)) core->localCandidate(candidate);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto core = lock(data);
  if (!core) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  core->gatheringChanged(state);
}

void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto core = lock(data);
  if (!core || !text) return;
  const std::string_view s(text);
  core->message(static_cast<CallbackRef*>(data)->Channel,
                {reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto core = lock(data);
  if (!core) return;
  gsize size = 0;
  const void* p = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  core->message(static_cast<CallbackRef*>(data)->Channel,
                {static_cast<const uint8_t*>(p), p ? size : 0}, true);
}

void onDTLSState(GstWebRTCDTLSTransport*, GParamSpec*, gpointer data) {
  if (auto core = lock(data)) core->verify();
}

// ---- Core ------------------------------------------------------------------------

bool Core::start(const Configuration& config) {
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) return false;
  gst_object_ref_sink(pipeline_);
  gst_object_ref_sink(webrtc_);  // our own reference, beside the bin's
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // webrtcbin takes a single STUN server: the first one that it can use.
  for (const std::string& server : config.IceServers) {
    const std::string uri = stunURI(server);
    if (uri.empty()) continue;
    g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
    break;
  }
  if (!gst_bin_add(GST_BIN(pipeline_), webrtc_)) return false;
  if (const auto addresses = loopbackOnlyAddresses(); !addresses.empty()) {
    GstWebRTCICE* rawIce = nullptr;
    g_object_get(webrtc_, "ice-agent", &rawIce, nullptr);
    GRef<GstWebRTCICE> ice(rawIce);
    for (const std::string& a : addresses) {
      gboolean added = FALSE;
      if (ice) g_signal_emit_by_name(ice.get(), "add-local-ip-address", a.c_str(), &added);
    }
  }

  GRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_)));
  gst_bus_set_sync_handler(bus.get(), dropBusMessage, nullptr, nullptr);

  connect(webrtc_, "on-ice-candidate", onIceCandidate);
  connect(webrtc_, "notify::ice-gathering-state", onGatheringState);

  return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

std::optional<std::size_t> Core::createChannel(const std::string& label, const DataChannelInit& init) {
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return std::nullopt;
  StructureRef options(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                         init.Ordered ? TRUE : FALSE, nullptr));
  if (init.MaxRetransmits)
    gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, int(*init.MaxRetransmits), nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options.get(), &channel);
  if (!channel) return std::nullopt;
  std::size_t index = 0;
  {
    std::lock_guard hl(handlersMu_);
    index = messageHandlers_.size();
    messageHandlers_.emplace_back();
  }
  lock.unlock();
  {
    // channels_ only grows under the exclusive lock, never while others read it.
    std::unique_lock wl(mu_);
    if (closed_) {
      g_object_unref(channel);
      return std::nullopt;
    }
    channels_.resize(std::max(channels_.size(), index + 1), nullptr);
    channels_[index] = channel;
  }
  connect(channel, "on-message-string", onMessageString, index);
  connect(channel, "on-message-data", onMessageData, index);
  return index;
}

std::optional<Description> Core::createOffer() {
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return std::nullopt;
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise.get());
  const GstStructure* reply = nullptr;
  if (!waitReply(promise.get(), &reply) || !reply) return std::nullopt;
  GstWebRTCSessionDescription* raw = nullptr;
  gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  DescriptionRef offer(raw);
  if (!offer || !offer->sdp) return std::nullopt;
  // Without this line the controller assumes 64 KiB and so does webrtcbin.
  return Description{"offer", withMaxMessageSize(sdpText(offer->sdp), kOfferedMaxMessageSize)};
}

bool Core::setLocalDescription(const Description& d) {
  const auto type = sdpType(d.Type);
  if (!type) return false;
  std::string text = d.SDP;
  if (*type == GST_WEBRTC_SDP_TYPE_OFFER) text = withMaxMessageSize(text, kOfferedMaxMessageSize);
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK) return false;
  SDPRef sdp(raw);
  {
    // Candidates can come before set-local-description returns: know the mid first.
    const SDPFacts facts = readSDPFacts(text);
    std::lock_guard hl(handlersMu_);
    if (facts.HasApplication && !facts.Mid.empty()) mid_ = facts.Mid;
  }
  DescriptionRef desc(gst_webrtc_session_description_new(*type, sdp.release()));
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return false;
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-local-description", desc.get(), promise.get());
  const bool ok = waitReply(promise.get(), nullptr);
  lock.unlock();
  if (ok) watchDTLS();
  return ok;
}

std::optional<Description> Core::localDescription() {
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return std::nullopt;
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_, "local-description", &raw, nullptr);
  DescriptionRef desc(raw);
  if (!desc || !desc->sdp) return std::nullopt;
  return Description{gst_webrtc_sdp_type_to_string(desc->type), sdpText(desc->sdp)};
}

bool Core::setRemoteDescription(const Description& d) {
  const auto type = sdpType(d.Type);
  if (!type) return false;
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(d.SDP.c_str(), &raw) != GST_SDP_OK) return false;
  SDPRef sdp(raw);
  const SDPFacts facts = readSDPFacts(d.SDP);
  const bool isAnswer = *type == GST_WEBRTC_SDP_TYPE_ANSWER || *type == GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (isAnswer && facts.Fingerprints.empty()) {
    // Nothing to authenticate the peer with: the session cannot go on.
    shutdown();
    return false;
  }
  DescriptionRef desc(gst_webrtc_session_description_new(*type, sdp.release()));
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return false;
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc.get(), promise.get());
  const bool ok = waitReply(promise.get(), nullptr);
  lock.unlock();
  if (!ok) return false;
  if (isAnswer) {
    {
      std::lock_guard dl(dtlsMu_);
      fingerprints_ = facts.Fingerprints;
      haveAnswer_ = true;
    }
    remoteMaxMessageSize_ = facts.MaxMessageSize;
  }
  watchDTLS();
  verify();
  return true;
}

bool Core::addIceCandidate(const std::string& candidate) {
  std::string_view value(candidate);
  if (value.rfind("a=", 0) == 0) value.remove_prefix(2);
  if (value.rfind("candidate:", 0) == 0) value.remove_prefix(10);
  if (value.empty()) return true;  // an end-of-candidates marker adds nothing
  const std::string attribute = "candidate:" + std::string(value);
  std::shared_lock lock(mu_);
  if (closed_ || !webrtc_) return false;
  // Before the answer webrtcbin keeps the candidate and uses it once the
  // answer is applied.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, attribute.c_str());
  return true;
}

// Finds the DTLS transport under the SCTP transport once webrtcbin has one,
// and watches its state for the certificate check.
void Core::watchDTLS() {
  {
    std::lock_guard dl(dtlsMu_);
    if (dtls_) return;
  }
  GstWebRTCDTLSTransport* dtls = nullptr;
  {
    std::shared_lock lock(mu_);
    if (closed_ || !webrtc_) return;
    GstWebRTCSCTPTransport* raw = nullptr;
    g_object_get(webrtc_, "sctp-transport", &raw, nullptr);
    GRef<GstWebRTCSCTPTransport> sctp(raw);
    if (!sctp) return;
    g_object_get(sctp.get(), "transport", &dtls, nullptr);
  }
  if (!dtls) return;
  {
    std::lock_guard dl(dtlsMu_);
    if (dtls_) {
      g_object_unref(dtls);
      return;
    }
    dtls_ = dtls;
  }
  connect(dtls, "notify::state", onDTLSState);
}

// Decides the check once the peer's certificate and the answer are both known.
Verdict Core::verify() {
  Verdict v = verdict_.load();
  if (v != Verdict::Pending) return v;
  GRef<GstWebRTCDTLSTransport> dtls;
  std::vector<Fingerprint> fingerprints;
  {
    std::lock_guard dl(dtlsMu_);
    if (!dtls_ || !haveAnswer_) return Verdict::Pending;
    dtls.reset(GST_WEBRTC_DTLS_TRANSPORT(g_object_ref(dtls_)));
    fingerprints = fingerprints_;
  }
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  gchar* pemRaw = nullptr;
  g_object_get(dtls.get(), "state", &state, nullptr);
  if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return Verdict::Pending;
  g_object_get(dtls.get(), "remote-certificate", &pemRaw, nullptr);
  GStr pem(pemRaw);
  if (!pem) return Verdict::Pending;
  const auto der = pemToDER(pem.get());
  const Verdict decided = der && certificateMatches(*der, fingerprints) ? Verdict::Matched : Verdict::Mismatched;
  Verdict expected = Verdict::Pending;
  if (verdict_.compare_exchange_strong(expected, decided) && decided == Verdict::Mismatched) closeLater();
  return verdict_.load();
}

void Core::closeLater() {
  Closer::instance().post([self = shared_from_this()] { self->shutdown(); });
}

void Core::localCandidate(const gchar* candidate) {
  if (closed_ || !candidate || !*candidate) return;
  CandidateHandler handler;
  LocalCandidate c;
  {
    std::lock_guard hl(handlersMu_);
    handler = candidateHandler_;
    c.SDPMid = mid_;
  }
  if (!handler) return;
  std::string_view value(candidate);
  if (value.rfind("a=", 0) == 0) value.remove_prefix(2);
  c.Candidate = value.rfind("candidate:", 0) == 0 ? std::string(value) : "candidate:" + std::string(value);
  c.SDPMLineIndex = 0;  // the offer has its one section only
  handler(c);
}

void Core::gatheringChanged(GstWebRTCICEGatheringState state) {
  if (closed_ || state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  CandidateHandler handler;
  {
    std::lock_guard hl(handlersMu_);
    if (gatheringEnded_) return;
    gatheringEnded_ = true;
    handler = candidateHandler_;
  }
  if (handler) handler(std::nullopt);
}

void Core::message(std::size_t channel, std::span<const uint8_t> payload, bool binary) {
  if (closed_ || verify() != Verdict::Matched) return;  // an unauthenticated peer is not heard
  MessageHandler handler;
  {
    std::lock_guard hl(handlersMu_);
    if (channel < messageHandlers_.size()) handler = messageHandlers_[channel];
  }
  if (handler) handler(payload, binary);
}

ReadyState Core::readyState(std::size_t channel) {
  std::shared_lock lock(mu_);
  if (closed_ || channel >= channels_.size() || !channels_[channel]) return ReadyState::Closed;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channels_[channel], "ready-state", &state, nullptr);
  lock.unlock();
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      switch (verify()) {
        case Verdict::Matched:
          return ReadyState::Open;
        case Verdict::Mismatched:
          return ReadyState::Closing;
        case Verdict::Pending:
          return ReadyState::Connecting;
      }
      return ReadyState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return ReadyState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return ReadyState::Closed;
    default:
      return ReadyState::Connecting;
  }
}

uint64_t Core::bufferedAmount(std::size_t channel) {
  std::shared_lock lock(mu_);
  if (closed_ || channel >= channels_.size() || !channels_[channel]) return 0;
  guint64 amount = 0;
  g_object_get(channels_[channel], "buffered-amount", &amount, nullptr);
  return amount;
}

bool Core::send(std::size_t channel, const SharedBytes& data) {
  if (!data || data->size() > remoteMaxMessageSize_.load()) return false;  // nothing queued
  if (readyState(channel) != ReadyState::Open) return false;
  std::shared_lock lock(mu_);
  if (closed_ || channel >= channels_.size() || !channels_[channel]) return false;
  // The stack may keep the bytes after this returns: let it hold the frame.
  auto* keep = new SharedBytes(data);
  GBytes* bytes = g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<SharedBytes*>(p); }, keep);
  GError* rawError = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(channels_[channel], bytes, &rawError);
  g_bytes_unref(bytes);
  ErrorRef error(rawError);
  return ok && !error;
}

void Core::shutdown() {
  std::lock_guard sl(shutdownMu_);
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<GstWebRTCDataChannel*> channels;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pipeline = std::exchange(pipeline_, nullptr);
    webrtc = std::exchange(webrtc_, nullptr);
    channels = std::exchange(channels_, {});
  }
  // Stopping the pipeline alone tells the peer nothing (it would notice only
  // when ICE consent runs out, half a minute later), so the open channels
  // are closed first, which resets their SCTP streams, and given a moment
  // for the peer to answer.
  std::vector<GstWebRTCDataChannel*> closing;
  for (GstWebRTCDataChannel* ch : channels) {
    if (!ch) continue;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
    gst_webrtc_data_channel_close(ch);
    closing.push_back(ch);
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  while (!closing.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(closing, [](GstWebRTCDataChannel* ch) {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(ch, "ready-state", &state, nullptr);
      return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    });
    if (!closing.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstWebRTCDataChannel* ch : channels)
    if (ch) g_object_unref(ch);
  GstWebRTCDTLSTransport* dtls = nullptr;
  {
    std::lock_guard dl(dtlsMu_);
    dtls = std::exchange(dtls_, nullptr);
  }
  if (dtls) g_object_unref(dtls);
  if (webrtc) gst_object_unref(webrtc);
  if (pipeline) gst_object_unref(pipeline);
  std::lock_guard hl(handlersMu_);
  candidateHandler_ = nullptr;
  for (auto& h : messageHandlers_) h = nullptr;
}

// Only reached without a shutdown when start() failed: nothing is running.
void Core::release() {
  for (GstWebRTCDataChannel* ch : channels_)
    if (ch) g_object_unref(ch);
  channels_.clear();
  if (dtls_) g_object_unref(std::exchange(dtls_, nullptr));
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(std::exchange(pipeline_, nullptr));
  }
  if (webrtc_) gst_object_unref(std::exchange(webrtc_, nullptr));
}

// ---- the public objects -------------------------------------------------------------

class WebRTCBinDataChannel final : public DataChannel {
 public:
  WebRTCBinDataChannel(std::shared_ptr<Core> core, std::size_t index) : core_(std::move(core)), index_(index) {}
  ReadyState readyState() const override { return core_->readyState(index_); }
  uint64_t bufferedAmount() const override { return core_->bufferedAmount(index_); }
  uint64_t maxMessageSize() const override { return core_->maxMessageSize(); }
  bool send(const SharedBytes& data) override { return core_->send(index_, data); }
  void onMessage(MessageHandler handler) override { core_->setMessageHandler(index_, std::move(handler)); }

 private:
  std::shared_ptr<Core> core_;
  std::size_t index_;
};

class WebRTCBinPeerConnection final : public PeerConnection {
 public:
  explicit WebRTCBinPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WebRTCBinPeerConnection() override { core_->shutdown(); }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override {
    const auto index = core_->createChannel(label, init);
    if (!index) return nullptr;
    return std::make_shared<WebRTCBinDataChannel>(core_, *index);
  }
  void onLocalCandidate(CandidateHandler handler) override { core_->setCandidateHandler(std::move(handler)); }
  void onStateChange(StateHandler) override {}  // not reported by this stack
  std::optional<Description> createOffer() override { return core_->createOffer(); }
  bool setLocalDescription(const Description& d) override { return core_->setLocalDescription(d); }
  std::optional<Description> localDescription() override { return core_->localDescription(); }
  bool setRemoteDescription(const Description& d) override { return core_->setRemoteDescription(d); }
  bool addIceCandidate(const std::string& candidate) override { return core_->addIceCandidate(candidate); }
  void close() override { core_->shutdown(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::shared_ptr<PeerConnection> createPeerConnection(const Configuration& config) {
  initialize();
  auto core = std::make_shared<Core>();
  if (!core->start(config)) return nullptr;
  return std::make_shared<WebRTCBinPeerConnection>(std::move(core));
}

}  // namespace farlook::webrtc
