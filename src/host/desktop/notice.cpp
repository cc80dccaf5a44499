#include "host/desktop/notice.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/base/log.h"
#include "common/base/thread_name.h"

namespace farlook::host {
namespace {

bool isOpen(const std::shared_ptr<webrtc::DataChannel>& dc) {
  return dc && dc->readyState() == webrtc::ReadyState::Open;
}

void sendText(const std::shared_ptr<webrtc::DataChannel>& dc, const std::string& text) {
  dc->send(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
}

std::string promptText(size_t more, std::chrono::milliseconds timeout) {
  std::string text = "A new controller asks to see and control this desktop.\n";
  text += "Answer within " + std::to_string(timeout.count() / 1000) + " s";
  if (more > 0) text += " (" + std::to_string(more) + " more waiting)";
  return text + ".";
}

// "12.5 MB" and the like.
std::string sizeText(uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  v /= 1000;
  while (v >= 1000 && u + 1 < std::size(kUnits)) v /= 1000, ++u;
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return buf;
}

// A file's name as the notice shows it: short enough for its line.
std::string shownName(const std::string& name) {
  constexpr size_t kShown = 28;
  size_t n = name.size();
  if (n > kShown) {
    n = kShown;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string out;
  out.reserve(n + 5);
  out.push_back('"');
  out.append(name, 0, n);
  if (n < name.size()) out.append("...");
  out.push_back('"');
  return out;
}

}  // namespace

size_t openControllers(Registry& registry) {
  std::vector<std::shared_ptr<const PeerEntry>> entries;
  {
    std::shared_lock lock(registry.peersMu);
    entries.reserve(registry.peers.size());
    for (const auto& [id, entry] : registry.peers) entries.push_back(entry);
  }
  // The channels are asked outside the lock: their state comes from the stack.
  size_t open = 0;
  for (const auto& entry : entries) {
    if (entry && (isOpen(entry->FramesDC) || isOpen(entry->CtrlDC))) ++open;
  }
  return open;
}

NoticeWatcher::NoticeWatcher(Registry& registry, std::shared_ptr<platform::Notice> notice, std::function<void()> endAll,
                             std::chrono::milliseconds poll, DeskHooks hooks)
    : registry_(registry), notice_(std::move(notice)), poll_(poll), hooks_(std::move(hooks)) {
  if (!notice_) notice_ = std::make_shared<platform::NullNotice>();
  if (!hooks_.Decisions) hooks_.Decisions = std::make_shared<Gate>();
  if (!hooks_.Prompt) hooks_.Prompt = std::make_shared<platform::NullPrompt>();
  const auto gate = hooks_.Decisions;
  notice_->onStop([this, endAll = std::move(endAll)] {
    if (endAll) endAll();
    wake();
  });
  notice_->onAllowAgain([this, gate] {
    gate->allowAgain();
    wake();
  });
  notice_->onConfirm([this, gate](bool on) {
    gate->setConfirm(on);
    wake();
  });
  notice_->onViewOnly([this, gate](bool on) {
    gate->setViewOnly(on);
    wake();
  });
  notice_->onSendFile([this](const std::string& path) {
    size_t started = 0;
    std::string why;
    for (const auto& road : fileRoads())
      if (road->open() && road->sender().start(path, &why)) ++started;
    log::line(started > 0
                  ? "File offered to " + std::to_string(started) + (started == 1 ? " controller" : " controllers")
                  : "No file sent" + (why.empty() ? std::string(": no controller takes files") : ": " + why));
    wake();
  });
  notice_->onCancelTransfer([this] {
    for (const auto& road : fileRoads()) road->cancel();
    wake();
  });
  notice_->onFileAnswer([this](bool accept) {
    std::shared_ptr<FileRoad> road;
    {
      std::lock_guard lock(mu_);
      road = fileAsked_.lock();
    }
    if (road) road->receiver().answer(accept);
    wake();
  });
  hooks_.Prompt->onAnswer([this](uint64_t ticket, platform::PromptAnswer answer) {
    {
      std::lock_guard lock(mu_);
      answers_.emplace_back(ticket, answer);
    }
    wake();
  });
  thread_ = std::thread([this] { run(); });
}

NoticeWatcher::~NoticeWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  notice_->onStop({});
  notice_->onAllowAgain({});
  notice_->onConfirm({});
  notice_->onViewOnly({});
  notice_->onSendFile({});
  notice_->onCancelTransfer({});
  notice_->onFileAnswer({});
  hooks_.Prompt->onAnswer({});
  notice_->hide();
  hooks_.Prompt->hide();
}

void NoticeWatcher::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void NoticeWatcher::run() {
  nameThisThread("notice");
  std::unique_lock lock(mu_);
  while (!stop_) {
    woken_ = false;
    lock.unlock();
    tick();
    lock.lock();
    cv_.wait_for(lock, poll_, [&] { return stop_ || woken_; });
  }
}

void NoticeWatcher::end(const std::string& id, const std::shared_ptr<const PeerEntry>& entry,
                        const std::string& reason) {
  if (hooks_.End) hooks_.End(id, entry, reason);
}

std::vector<std::shared_ptr<FileRoad>> NoticeWatcher::fileRoads() {
  std::vector<std::shared_ptr<FileRoad>> out;
  std::shared_lock lock(registry_.peersMu);
  for (const auto& [id, entry] : registry_.peers) {
    if (!entry || !entry->Files || !entry->Session || !entry->Session->mayControl()) continue;
    if (auto road = entry->Files->get()) out.push_back(std::move(road));
  }
  return out;
}

void NoticeWatcher::tick() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::shared_ptr<const PeerEntry>>> entries;
  {
    std::shared_lock lock(registry_.peersMu);
    entries.reserve(registry_.peers.size());
    for (const auto& [id, entry] : registry_.peers)
      if (entry) entries.emplace_back(id, entry);
  }
  const auto registered = [&](const std::shared_ptr<const PeerEntry>& entry) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.second == entry; });
  };

  // The person's answers, for the request shown when they pressed.
  std::vector<std::pair<uint64_t, platform::PromptAnswer>> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(answers_);
  }
  for (const auto& [ticket, answer] : answers) {
    if (waiting_.empty() || waiting_.front().Ticket != ticket) continue;
    const Waiting w = waiting_.front();
    waiting_.pop_front();
    askedTicket_ = 0;
    if (!registered(w.Entry) || !w.Entry->Session) continue;
    if (answer == platform::PromptAnswer::Deny) {
      end(w.ID, w.Entry, "denied");
    } else {
      w.Entry->Session->setAccess(answer == platform::PromptAnswer::Allow ? Access::Control : Access::ViewOnly);
    }
  }

  // Who is in, who waits, who was refused at the door.
  size_t allowed = 0, controlling = 0;
  std::vector<std::pair<std::string, std::shared_ptr<const PeerEntry>>> refused;
  for (const auto& [id, entry] : entries) {
    const bool open = isOpen(entry->FramesDC) || isOpen(entry->CtrlDC);
    const auto& s = entry->Session;
    if (!s) {
      if (open) ++allowed, ++controlling;
      continue;
    }
    const Access access = s->access();
    if (access == Access::Ended) {
      if (isOpen(entry->CtrlDC)) refused.emplace_back(id, entry);
    } else if (access == Access::Waiting) {
      const bool queued = std::any_of(waiting_.begin(), waiting_.end(),
                                      [&](const Waiting& w) { return w.Entry == entry; });
      if (!queued && isOpen(entry->CtrlDC)) waiting_.push_back({id, entry, ++nextTicket_, now + hooks_.AnswerTimeout});
    } else if (open) {
      ++allowed;
      if (s->mayControl()) ++controlling;
    }
  }
  for (const auto& [id, entry] : refused) end(id, entry, "refused");
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!registered(it->Entry) || it->Entry->Session->access() != Access::Waiting) {
      it = waiting_.erase(it);
    } else if (it->Deadline <= now) {
      end(it->ID, it->Entry, "no_answer");
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (waiting_.empty()) {
    if (askedTicket_ != 0) hooks_.Prompt->hide();
    askedTicket_ = 0;
  } else if (waiting_.front().Ticket != askedTicket_ || waiting_.size() - 1 != askedMore_) {
    askedTicket_ = waiting_.front().Ticket;
    askedMore_ = waiting_.size() - 1;
    hooks_.Prompt->ask(askedTicket_, promptText(askedMore_, hooks_.AnswerTimeout));
  }

  // Each controller hears where it stands and who else is there, when that changes.
  std::unordered_set<const SessionState*> live;
  const std::string presence = R"({"type":"presence","controllers":)" + std::to_string(allowed) + R"(,"controlling":)" +
                               std::to_string(controlling) + "}";
  for (const auto& [id, entry] : entries) {
    const auto& s = entry->Session;
    if (!s || !isOpen(entry->CtrlDC)) continue;
    const Access access = s->access();
    if (access == Access::Ended) continue;
    live.insert(s.get());
    Told& told = told_[s.get()];
    if (told.Session.lock() != s) told = Told{s, {}, {}};
    std::string state = access == Access::Waiting
                            ? R"("waiting","timeoutSeconds":)" + std::to_string(hooks_.AnswerTimeout.count() / 1000)
                        : s->mayControl() ? std::string(R"("control")")
                                          : std::string(R"("view-only")");
    const std::string said = R"({"type":"access","state":)" + state + "}";
    if (said != told.Access) {
      sendText(entry->CtrlDC, said);
      told.Access = said;
    }
    if (access != Access::Waiting && presence != told.Presence) {
      sendText(entry->CtrlDC, presence);
      told.Presence = presence;
    }
  }
  std::erase_if(told_, [&](const auto& kv) { return !live.contains(kv.first); });

  platform::NoticeView view;
  view.Controllers = allowed;
  view.Refusing = hooks_.Decisions->refusing(now);
  view.Confirm = hooks_.Decisions->confirm();
  view.ViewOnly = hooks_.Decisions->viewOnly();

  // Files: what runs, and the first incoming file that waits for an answer.
  std::shared_ptr<FileRoad> asking;
  std::string incoming, outgoingName;
  uint64_t outSent = 0, outSize = 0;
  size_t outgoing = 0;
  for (const auto& road : fileRoads()) {
    if (road->open()) view.CanSendFile = true;
    const auto in = road->receiver().progress();
    if (in.Active && in.Asking) {
      if (in.Since + hooks_.AnswerTimeout <= now) {
        road->receiver().cancel("the person at the host did not answer");
      } else if (!asking) {
        asking = road;
        view.FileQuestion = "A controller sends " + shownName(in.Name) + " (" + sizeText(in.Size) + "). Accept it?";
      }
    } else if (in.Active && incoming.empty()) {
      incoming = "Receiving " + shownName(in.Name) + ": " + sizeText(in.Received) + " of " + sizeText(in.Size);
    }
    const auto out = road->sender().progress();
    if (out.Active) {
      if (outgoing++ == 0) outgoingName = out.Name;
      outSent += out.Sent;
      outSize += out.Size;
    }
  }
  {
    std::lock_guard lock(mu_);
    fileAsked_ = asking;
  }
  std::string sending;
  if (outgoing > 0) {
    sending = "Sending " + shownName(outgoingName);
    if (outgoing > 1) sending += " to " + std::to_string(outgoing) + " controllers";
    sending += ": " + sizeText(outSent) + " of " + sizeText(outSize);
  }
  view.Transfer = incoming.empty() ? sending : sending.empty() ? incoming : incoming + "; " + sending;
  if (view != shown_) {
    notice_->update(view);
    shown_ = view;
  }
}

}  // namespace farlook::host
