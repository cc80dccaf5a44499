#include "host/controllers/sessions.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/log.h"
#include "common/base/memory.h"
#include "common/base/thread_name.h"
#include "host/desktop/clipboard_bridge.h"
#include "host/desktop/monitors.h"
#include "host/desktop/file_transfer.h"
#include "host/frames/video_road.h"
#include "host/input/input.h"
#include "common/base/repeat_filter.h"

namespace farlook::host {
namespace {

std::shared_ptr<const PeerEntry> lookUp(Registry& registry, const std::string& id) {
  std::shared_lock lock(registry.peersMu);
  auto it = registry.peers.find(id);
  return it == registry.peers.end() ? nullptr : it->second;
}

void closeEntry(const std::shared_ptr<const PeerEntry>& entry) {
  if (entry && entry->PC) entry->PC->close();
}

// A session taken out of the registry: its connection is closed and its
// input road ends, letting go of the keys and buttons it holds. Never with
// peersMu held: the frame loop's read lock must not wait for an injection
// to finish (up to half a second while X11 waits for a free keycode).
void endEntry(const std::shared_ptr<const PeerEntry>& entry) {
  if (!entry) return;
  closeEntry(entry);
  if (entry->Input) entry->Input->close();
}

// Lets the controller of entry know why its session ends, before it ends.
void tellEnded(const std::shared_ptr<const PeerEntry>& entry, const std::string& reason) {
  if (!entry || !entry->CtrlDC || entry->CtrlDC->readyState() != webrtc::ReadyState::Open) return;
  const std::string msg = R"({"type":"session_ended","reason":")" + reason + R"("})";
  entry->CtrlDC->send(std::make_shared<const std::vector<uint8_t>>(msg.begin(), msg.end()));
}

// How long a session told that it ends keeps its connection: long enough
// for the message to cross, not for anything else.
constexpr auto kEndedGrace = std::chrono::milliseconds(500);

// One line for a refused message, and then at most one every ten seconds
// for the same controller.
void refuseControlMessage(const std::string& id, std::size_t size) {
  static webrtc::RepeatFilter said(std::chrono::seconds(10));
  const auto leftOut = said.admit(id, webrtc::RepeatFilter::Clock::now());
  if (!leftOut) return;
  // One the stack cut is known only to be at least that large.
  log::line("Control message of " + std::string(size >= kIncomingMessageLimit ? "at least " : "") +
            std::to_string(size) + " bytes from controller " + id + " refused: the limit is " +
            std::to_string(kMaxControlMessage) + " bytes" +
            (*leftOut > 0 ? " (and " + std::to_string(*leftOut) + " more since)" : std::string()));
}

}  // namespace

// Ends the sessions that no controller holds any more: their connection
// failed or closed, or never came up in time. A controller that vanishes
// with the signaling server is never announced as gone, so without this its
// session would keep its sockets and threads for good. The stack reports
// states on its own threads, where a connection must not be closed, so the
// ending runs on a thread of its own, exactly as "controller_left" would.
class SessionReaper {
 public:
  using Clock = std::chrono::steady_clock;

  SessionReaper(Registry& registry, std::chrono::milliseconds timeout)
      : registry_(registry), timeout_(timeout), thread_([this] { run(); }) {}
  ~SessionReaper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // From the offer on, the connection has the timeout to come up.
  void watch(const std::string& id, const std::shared_ptr<webrtc::PeerConnection>& pc) {
    std::lock_guard lock(mu_);
    pending_.push_back(Watch{id, pc, Clock::now() + timeout_});
    cv_.notify_all();
  }

  // Closes pc once grace has passed (on this thread, never the stack's).
  void closeLater(std::shared_ptr<webrtc::PeerConnection> pc, std::chrono::milliseconds grace) {
    if (!pc) return;
    std::lock_guard lock(mu_);
    closing_.emplace_back(Clock::now() + grace, std::move(pc));
    cv_.notify_all();
  }

  // A session has ended, by any road. Once the stack has torn its
  // transports down the freed memory goes back to the system, so a host
  // that has served many sessions does not stay at its peak.
  void sessionEnded() { trimSoon(); }

  // Memory was freed in bulk (a refused message the stack had gathered):
  // give it back to the system a moment later, once it is free.
  void trimSoon() {
    std::lock_guard lock(mu_);
    trimAt_ = Clock::now() + kTrimDelay;
    cv_.notify_all();
  }

  // A departure this host has already logged (the connection closed, or the
  // user ended every session): the server's "controller_left" that usually
  // follows for the same controller is then not logged a second time.
  void departed(const std::string& id) {
    std::lock_guard lock(mu_);
    std::erase(departed_, id);
    departed_.push_back(id);
    if (departed_.size() > kKeptDepartures) departed_.pop_front();
  }
  // True once for an id given to departed() and not joined again since.
  bool takeDeparted(const std::string& id) {
    std::lock_guard lock(mu_);
    return std::erase(departed_, id) > 0;
  }
  void joined(const std::string& id) {
    std::lock_guard lock(mu_);
    std::erase(departed_, id);
  }

  // On a thread of the stack.
  void stateChanged(const std::string& id, const std::weak_ptr<webrtc::PeerConnection>& pc, webrtc::PeerState state) {
    std::lock_guard lock(mu_);
    if (state == webrtc::PeerState::Connected) {
      std::erase_if(pending_, [&](const Watch& w) { return sameConnection(w.PC, pc); });
    } else if (state == webrtc::PeerState::Failed || state == webrtc::PeerState::Closed) {
      std::erase_if(pending_, [&](const Watch& w) { return sameConnection(w.PC, pc); });
      ended_.push_back(Watch{id, pc, {}});
      cv_.notify_all();
    }
  }

 private:
  struct Watch {
    std::string ID;
    std::weak_ptr<webrtc::PeerConnection> PC;
    Clock::time_point Deadline;
  };

  static bool sameConnection(const std::weak_ptr<webrtc::PeerConnection>& a,
                             const std::weak_ptr<webrtc::PeerConnection>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  void run() {
    nameThisThread("reaper");
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      std::vector<Watch> due = std::exchange(ended_, {});
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->PC.expired()) {
          it = pending_.erase(it);
        } else if (it->Deadline <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<std::shared_ptr<webrtc::PeerConnection>> close;
      for (auto it = closing_.begin(); it != closing_.end();) {
        if (it->first <= now) {
          close.push_back(std::move(it->second));
          it = closing_.erase(it);
        } else {
          ++it;
        }
      }
      if (!due.empty() || !close.empty()) {
        lock.unlock();
        for (const Watch& w : due) end(w);
        for (const auto& pc : close) pc->close();
        close.clear();
        lock.lock();
        continue;
      }
      if (trimAt_ <= now) {
        trimAt_ = Clock::time_point::max();
        lock.unlock();
        releaseFreeMemory();
        lock.lock();
        continue;
      }
      auto next = trimAt_;
      for (const Watch& w : pending_) next = std::min(next, w.Deadline);
      for (const auto& [at, pc] : closing_) next = std::min(next, at);
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  // Only the session of that very connection: a newer one under the same
  // id, or one already gone, is left alone.
  void end(const Watch& w) {
    const auto pc = w.PC.lock();
    if (!pc) return;
    std::shared_ptr<const PeerEntry> gone;
    {
      std::unique_lock lock(registry_.peersMu);
      auto it = registry_.peers.find(w.ID);
      if (it == registry_.peers.end() || it->second->PC != pc) return;
      gone = std::move(it->second);
      registry_.peers.erase(it);
      // Marked before the registry is free again, so that a
      // "controller_left" handled meanwhile finds the mark.
      departed(w.ID);
    }
    endEntry(gone);
    log::line("Controller left (" + w.ID + ")");
    sessionEnded();
  }

  static constexpr auto kTrimDelay = std::chrono::seconds(2);
  static constexpr size_t kKeptDepartures = 2 * kMaxSessions;

  Registry& registry_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Watch> pending_;
  std::vector<Watch> ended_;
  std::deque<std::string> departed_;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<webrtc::PeerConnection>>> closing_;
  Clock::time_point trimAt_ = Clock::time_point::max();
  std::thread thread_;
};

namespace {

// The files channel of one session, opened the first time its controller
// asks for it; the road lives as long as the channel's handler and is kept
// in the session's slot for the notice.
struct FilesRoad {
  uint64_t SizeLimit = kDefaultFileSizeLimit;
  std::once_flag Opened;
  std::shared_ptr<webrtc::DataChannel> Channel;
  std::shared_ptr<FileSlot> Slot = std::make_shared<FileSlot>();
};

void openFilesRoad(FilesRoad& road, webrtc::PeerConnection& pc, const std::shared_ptr<SessionState>& session,
                   const std::shared_ptr<Gate>& gate) {
  const std::string& id = session->id();
  webrtc::DataChannelInit init;  // ordered and reliable
  auto channel = pc.createDataChannel("files", init);
  if (!channel) return;
  auto files = std::make_shared<FileRoad>(channel, downloadsFolder(), road.SizeLimit, id);
  // With "Ask first" on, the person at the desktop also says yes to each file.
  files->receiver().askFirst([weak = std::weak_ptr<Gate>(gate)] {
    auto g = weak.lock();
    return g && g->confirm();
  });
  // A controller that may not drive sends no files either.
  channel->onMessage([files, session](std::span<const uint8_t> payload, bool binary) {
    if (session->mayControl()) files->onMessage(payload, binary);
  });
  road.Slot->set(files);
  road.Channel = std::move(channel);
}

}  // namespace

void onLocalCandidate(const std::string& sessionID, const SendSignal& sendSignal,
                      const std::optional<webrtc::LocalCandidate>& candidate) {
  if (!candidate) return;  // end of gathering: the controller is not told
  IceCandidate record;
  record.Candidate = candidate->Candidate.rfind("candidate:", 0) == 0 ? candidate->Candidate
                                                                      : "candidate:" + candidate->Candidate;
  // The media id the offer really carries; browsers refuse a candidate of
  // a section they do not know.
  record.SDPMid = candidate->SDPMid.empty() ? std::string("0") : candidate->SDPMid;
  record.SDPMLineIndex = 0;
  SignalMsg msg;
  msg.Type = "ice";
  msg.SessionID = sessionID;
  msg.Candidate = std::move(record);
  sendSignal(msg);
}

Sessions::Sessions(Registry& registry, platform::Desktop& desktop, PeerConnectionFactory factory,
                   std::chrono::milliseconds connectTimeout, ClipboardSink clipboard)
    : registry_(registry),
      desktop_(desktop),
      factory_(std::move(factory)),
      clipboard_(std::move(clipboard)),
      reaper_(std::make_shared<SessionReaper>(registry, connectTimeout)),
      serverInput_(std::make_shared<InputQueue>(desktop, "server")) {
  if (!factory_) factory_ = [](const webrtc::Configuration& c) { return webrtc::createPeerConnection(c); };
}

// The roads made here inject into desktop_, which need not outlive us: they
// end now, letting go of what they hold, even where the stack still keeps
// their channels.
Sessions::~Sessions() {
  std::vector<std::shared_ptr<InputQueue>> roads;
  {
    std::shared_lock lock(registry_.peersMu);
    for (const auto& [id, entry] : registry_.peers)
      if (entry && entry->Input) roads.push_back(entry->Input);
  }
  for (const auto& road : roads) road->close();
}

void Sessions::controllerJoined(const SignalMsg& msg, const std::vector<std::string>& iceServers,
                                const SendSignal& sendSignal) {
  const std::string& id = msg.SessionID;
  {
    std::shared_lock lock(registry_.peersMu);
    if (registry_.peers.size() >= kMaxSessions && !registry_.peers.contains(id)) {
      lock.unlock();
      log::line("Controller refused (" + id + "): " + std::to_string(kMaxSessions) + " sessions open");
      return;
    }
  }
  webrtc::Configuration config{iceServers, {}, kIncomingMessageLimit};
  // Relays the server handed out for this session join the STUN servers.
  for (const IceServer& server : msg.IceServers)
    for (const std::string& url : server.URLs)
      if (url.rfind("turn:", 0) == 0) config.TurnServers.push_back({url, server.Username, server.Credential});
  auto pc = factory_(config);
  if (!pc) return;

  // After "End all sessions" a new controller is let in only to be told it
  // is refused; with confirmation on it waits for the person's answer.
  const Access access = gate_->refusing() ? Access::Ended : gate_->confirm() ? Access::Waiting : Access::Control;
  auto session = std::make_shared<SessionState>(id, gate_, access);
  auto ctrl = pc->createDataChannel("control", webrtc::DataChannelInit{});
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<FileSlot> fileSlot;
  if (ctrl) {
    input = std::make_shared<InputQueue>(desktop_, "control " + id, InputLimits{}, clipboard_);
    auto files = std::make_shared<FilesRoad>();
    files->SizeLimit = fileSizeLimit_.load();
    fileSlot = files->Slot;
    ctrl->onMessage([queue = input, session, files, gate = gate_, weakPC = std::weak_ptr<webrtc::PeerConnection>(pc),
                     id, reaper = std::weak_ptr<SessionReaper>(reaper_),
                     weakCtrl = std::weak_ptr<webrtc::DataChannel>(ctrl),
                     &desktop = desktop_](std::span<const uint8_t> payload, bool binary) {
      if (payload.size() > kMaxControlMessage) {
        refuseControlMessage(id, payload.size());
        if (auto r = reaper.lock()) r->trimSoon();
        return;
      }
      onControlMessage(payload, binary, *queue, session.get());
      // Not before the person at the desktop let it see (the watch lists
      // the monitors to it once it may).
      if (session->options().Monitors && session->maySee() && session->firstMonitorList()) {
        if (auto channel = weakCtrl.lock()) sendMonitors(*channel, monitorsMessage(desktop.monitors()));
      }
      if (session->options().Files && session->mayControl()) {
        std::call_once(files->Opened, [&] {
          if (auto live = weakPC.lock()) openFilesRoad(*files, *live, session, gate);
        });
      }
    });
  }
  webrtc::DataChannelInit framesInit;
  framesInit.Ordered = false;
  framesInit.MaxRetransmits = 0;
  auto frames = pc->createDataChannel("frames", framesInit);

  // Bound to the connection it was made on, for the whole life of the session.
  pc->onLocalCandidate(
      [id, sendSignal](const std::optional<webrtc::LocalCandidate>& c) { onLocalCandidate(id, sendSignal, c); });
  pc->onStateChange([reaper = std::weak_ptr<SessionReaper>(reaper_), id,
                     weakPC = std::weak_ptr<webrtc::PeerConnection>(pc)](webrtc::PeerState state) {
    if (auto r = reaper.lock()) r->stateChanged(id, weakPC, state);
  });

  auto video = std::make_shared<VideoRoad>(id, pc, sendSignal);
  session->onOptions([road = std::weak_ptr<VideoRoad>(video)](const FrameOptions& options) {
    if (auto r = road.lock()) r->want(options.Video);
  });
  auto entry = std::make_shared<const PeerEntry>(PeerEntry{pc, frames, ctrl, session, input, video, fileSlot});
  std::shared_ptr<const PeerEntry> replaced;
  {
    std::unique_lock lock(registry_.peersMu);
    replaced = std::exchange(registry_.peers[id], entry);
  }
  endEntry(replaced);

  if (auto offer = pc->createOffer(); offer && pc->setLocalDescription(*offer)) {
    auto local = pc->localDescription();
    const webrtc::Description& sent = local ? *local : *offer;
    SignalMsg out;
    out.Type = "offer";
    out.SessionID = id;
    out.SDP = SessionDescription{sent.Type.empty() ? std::string("offer") : sent.Type, sent.SDP};
    sendSignal(out);
  }
  reaper_->watch(id, pc);
  reaper_->joined(id);
  log::line("Controller joined (" + id + ")");
}

void Sessions::answer(const SignalMsg& msg) {
  auto entry = lookUp(registry_, msg.SessionID);
  if (!entry || !entry->PC || !msg.SDP) return;
  if (entry->PC->setRemoteDescription(webrtc::Description{msg.SDP->Type, msg.SDP->SDP}) && entry->Video)
    entry->Video->answered();
}

void Sessions::ice(const SignalMsg& msg) {
  auto entry = lookUp(registry_, msg.SessionID);
  if (!entry || !entry->PC || !msg.Candidate) return;
  entry->PC->addIceCandidate(msg.Candidate->Candidate);
}

void Sessions::controllerLeft(const SignalMsg& msg) {
  std::shared_ptr<const PeerEntry> gone;
  {
    std::unique_lock lock(registry_.peersMu);
    auto it = registry_.peers.find(msg.SessionID);
    if (it != registry_.peers.end()) {
      gone = std::move(it->second);
      registry_.peers.erase(it);
    }
  }
  endEntry(gone);
  if (gone || !reaper_->takeDeparted(msg.SessionID)) log::line("Controller left (" + msg.SessionID + ")");
  reaper_->sessionEnded();
}

void Sessions::endAll() {
  gate_->refuseUntil(Gate::Clock::now() + kRefuseAfterEnd);
  Peers ended;
  {
    std::unique_lock lock(registry_.peersMu);
    ended.swap(registry_.peers);
    for (const auto& [id, entry] : ended) reaper_->departed(id);
  }
  for (const auto& [id, entry] : ended) {
    if (entry && entry->Session) entry->Session->setAccess(Access::Ended);
    tellEnded(entry, "ended_by_host");
    // The road lets go of what it holds at once; the connection closes once
    // the controller was told.
    if (entry && entry->Input) entry->Input->close();
    if (entry) reaper_->closeLater(entry->PC, kEndedGrace);
    log::line("Controller left (" + id + ")");
  }
  if (!ended.empty()) reaper_->sessionEnded();
}

void Sessions::end(const std::string& id, const std::shared_ptr<const PeerEntry>& which, const std::string& reason) {
  {
    std::unique_lock lock(registry_.peersMu);
    auto it = registry_.peers.find(id);
    if (it == registry_.peers.end() || it->second != which) return;
    registry_.peers.erase(it);
    reaper_->departed(id);
  }
  if (which->Session) which->Session->setAccess(Access::Ended);
  tellEnded(which, reason);
  if (which->Input) which->Input->close();
  reaper_->closeLater(which->PC, kEndedGrace);
  log::line("Session ended (" + id + "): " + reason);
  log::line("Controller left (" + id + ")");
  reaper_->sessionEnded();
}

void Sessions::input(const InputEvent& event) { serverInput_->push(event); }

void Sessions::connectionEnded() { serverInput_->end(); }

void Sessions::sessionInput(const std::string& sessionID, const InputEvent& event) {
  const auto entry = lookUp(registry_, sessionID);
  if (entry && entry->Session && !entry->Session->mayControl()) {
    if (entry->Session->firstDroppedInput()) log::line("Input dropped (" + sessionID + "): not allowed to drive");
    return;
  }
  // A session the host does not know is taken only while anyone may drive.
  if (!entry && (gate_->confirm() || gate_->refusing() || gate_->viewOnly())) return;
  serverInput_->push(event);
}

bool Sessions::waitInputIdle(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<InputQueue>> roads{serverInput_};
  {
    std::shared_lock lock(registry_.peersMu);
    for (const auto& [id, entry] : registry_.peers)
      if (entry->Input) roads.push_back(entry->Input);
  }
  for (const auto& road : roads) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    if (!road->waitIdle(left)) return false;
  }
  return true;
}

}  // namespace farlook::host
