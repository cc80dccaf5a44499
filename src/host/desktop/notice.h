#pragma once
// Keeps the host's own windows in step with the registry, on a watcher thread
// that polls it twice a second (and at once after a button):
// - the notice: shown with the number of controllers allowed in whose
//   channels are open, or while new controllers are refused after "End all
//   sessions"; its buttons end every session, allow controllers again and
//   turn the two switches of the gate;
// - the prompt: each new controller that must be allowed waits in turn for
//   the person's answer, at most the answer time-out;
// - each controller is told on its control channel where it stands
//   ({"type":"access","state":"waiting"|"control"|"view-only"}) and who is
//   connected ({"type":"presence","controllers":N,"controlling":M});
// - files: the notice shows the running transfers with a button that
//   cancels them, sends the file the person chooses to every controller
//   with a files channel that may drive, and asks about each incoming file
//   while "Ask first" is on (refused after the answer time-out).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/desktop/file_transfer.h"
#include "host/sessions/gate.h"
#include "host/sessions/registry.h"
#include "platform/notice.h"
#include "platform/prompt.h"

namespace farlook::host {

inline constexpr std::chrono::milliseconds kNoticePoll{500};

// The sessions whose frames or control channel is open.
size_t openControllers(Registry& registry);

// What the watcher needs besides the registry and the notice.
struct DeskHooks {
  std::shared_ptr<Gate> Decisions;           // null: one of its own
  std::shared_ptr<platform::Prompt> Prompt;  // null: none
  // Ends one session, telling its controller the reason (Sessions::end).
  std::function<void(const std::string&, const std::shared_ptr<const PeerEntry>&, const std::string&)> End;
  std::chrono::milliseconds AnswerTimeout = kAnswerTimeout;
};

class NoticeWatcher {
 public:
  // endAll: what the button does (Sessions::endAll); called on the notice's thread.
  NoticeWatcher(Registry& registry, std::shared_ptr<platform::Notice> notice, std::function<void()> endAll,
                std::chrono::milliseconds poll = kNoticePoll, DeskHooks hooks = {});
  ~NoticeWatcher();
  NoticeWatcher(const NoticeWatcher&) = delete;
  NoticeWatcher& operator=(const NoticeWatcher&) = delete;

 private:
  struct Waiting {
    std::string ID;
    std::shared_ptr<const PeerEntry> Entry;
    uint64_t Ticket = 0;
    std::chrono::steady_clock::time_point Deadline;
  };
  struct Told {
    std::weak_ptr<SessionState> Session;
    std::string Access, Presence;
  };

  void run();
  void tick();
  void wake();
  void end(const std::string& id, const std::shared_ptr<const PeerEntry>& entry, const std::string& reason);
  // The files roads of the sessions that may drive.
  std::vector<std::shared_ptr<FileRoad>> fileRoads();

  Registry& registry_;
  std::shared_ptr<platform::Notice> notice_;
  const std::chrono::milliseconds poll_;
  DeskHooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
  std::vector<std::pair<uint64_t, platform::PromptAnswer>> answers_;  // under mu_
  std::weak_ptr<FileRoad> fileAsked_;                                 // under mu_: the file question shown
  // The watcher thread's own.
  std::deque<Waiting> waiting_;
  uint64_t nextTicket_ = 0;
  uint64_t askedTicket_ = 0;
  size_t askedMore_ = 0;
  std::unordered_map<const SessionState*, Told> told_;
  platform::NoticeView shown_;
  std::thread thread_;
};

}  // namespace farlook::host
