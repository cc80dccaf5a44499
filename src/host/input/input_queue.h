#pragma once
// One road of remote input (the signaling socket, or the control channels)
// handed to a worker thread of its own, so that whoever receives an event
// never waits for its injection: typing text off the keyboard layout takes
// tens of milliseconds a character on X11. Events of one road are injected in
// the order they were pushed; the backlog is bounded. The road remembers the
// keys and buttons it holds down, and lets go of them when it ends.
#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/signal_msg.h"
#include "platform/desktop.h"

namespace farlook::host {

// The desktop as one road sees it: every call goes through to the desktop,
// and the presses it has not released are kept, in the order they were
// made. On a platform that scrolls only in whole notches the road keeps its
// own wheel remainder, so that one controller's half notch never adds to
// another's, and a change of direction starts afresh.
class RoadDesktop final : public platform::Desktop {
 public:
  explicit RoadDesktop(platform::Desktop& desktop) : desktop_(desktop) {}

  // The chosen monitor's size (asked afresh each time, and remembered for
  // the setCursorPos calls that follow); the primary's when none is chosen,
  // the primary is chosen, or the chosen one is gone.
  platform::ScreenSize screenSize() override;
  std::vector<platform::Monitor> monitors() override { return desktop_.monitors(); }
  std::optional<platform::RGBAImage> captureScreen() override { return desktop_.captureScreen(); }
  bool scrollsByNotch() const override { return desktop_.scrollsByNotch(); }
  // Moved by the chosen monitor's corner, when screenSize last found one.
  void setCursorPos(int32_t x, int32_t y) override;

  // The monitor the road's coordinates lie on, by its index in monitors();
  // -1 the primary. Any thread may choose; the next event follows it.
  void chooseMonitor(int64_t index) { chosen_.store(index, std::memory_order_relaxed); }
  void mouseEvent(uint32_t flags, int32_t data) override;
  void keybdEvent(uint8_t vk, uint32_t flags) override;
  void sendInput(std::span<const platform::keybdInput> records) override;

  // Lets go of every key and button still down, the newest first, and
  // forgets the wheel remainder: the road has ended.
  void releaseAll();
  std::size_t held() const { return held_.size(); }

 private:
  enum class Kind : uint8_t { Button, Key, Unicode };
  struct Held {
    Kind What;
    uint32_t Code;  // a button's release flag, a virtual key, a UTF-16 unit
    bool operator==(const Held&) const = default;
  };
  void pressed(Held h);
  void released(Held h);

  platform::Desktop& desktop_;
  std::vector<Held> held_;  // oldest first
  int64_t wheelRemainder_ = 0;
  std::atomic<int64_t> chosen_{-1};
  std::optional<platform::Point> origin_;  // of the chosen monitor, when not the primary
};

// How much one road may have waiting.
struct InputLimits {
  // Events of any kind; beyond it older moves give way to newer ones.
  std::size_t Events = 4096;
  // Bytes of text to type: a whole clipboard's worth (1 MiB) fits.
  std::size_t TextBytes = std::size_t{1} << 20;
  // Bytes of clipboard texts to place: two whole clipboards.
  std::size_t ClipboardBytes = std::size_t{2} << 20;
  // Clipboard texts are placed at most this often. One that comes sooner
  // waits, and a newer one that comes meanwhile takes its place: each
  // placement costs the system (under Wine its server and its X11 bridge),
  // and only the newest text can be pasted.
  std::chrono::milliseconds ClipboardEvery{50};
};

class InputQueue {
 public:
  // Places a controller's clipboard text (and may wait until it is in place).
  using ClipboardSink = std::function<void(std::string)>;

  // road names the queue in its log lines.
  InputQueue(platform::Desktop& desktop, std::string road, InputLimits limits = {}, ClipboardSink clipboard = {});
  // close()
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Never waits for injection. When the backlog is full, the oldest waiting
  // move makes room (a later move supersedes it); when no move waits, a
  // release ("up", "keyup") is still taken up to twice the bound, so that
  // no button or key stays down because its release was dropped; anything
  // else is dropped (false). A text that does not fit the text bound is
  // dropped whole. Each run of drops is logged when it starts and, with
  // what was dropped, when the backlog drains.
  bool push(InputEvent event);
  // A controller's clipboard text, placed in turn with the road's events, so
  // that a paste key after it finds it there. It takes the place of a text
  // still waiting with nothing but moves after it (nothing could paste that
  // one any more).
  bool pushClipboard(std::string text);
  // The road's events from now on land on this monitor (see RoadDesktop).
  void chooseMonitor(int64_t index) { road_.chooseMonitor(index); }

  // The road has ended (its controller or connection is gone): what waits is
  // dropped, the event being injected is finished (a text stops after the
  // character being typed), and every key and button the road holds down is
  // released, the newest first. Returns when that is done. The road takes
  // events again afterwards.
  void end();
  // end() for good: the road takes nothing more, and its worker is joined.
  // Never call it while holding a lock that injection may wait for.
  void close();

  // Waits until every event pushed so far has been injected (tests, and
  // nothing else, need this).
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct Item {
    InputEvent Event;
    bool Clipboard = false;  // Event.Text is a clipboard text to place
  };

  bool enqueue(Item item);
  void noteDrop(const std::string& why);
  void work();
  void drained();

  platform::Desktop& desktop_;
  RoadDesktop road_;  // the worker's alone, and close()'s once it is joined
  const std::string name_;
  const InputLimits limits_;
  const ClipboardSink clipboard_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::size_t textBytes_ = 0;       // of the queued texts and the rest of the one being typed
  std::size_t clipboardBytes_ = 0;  // of the queued clipboard texts
  bool busy_ = false;
  bool stop_ = false;
  uint64_t endsAsked_ = 0, endsDone_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastPlaced_;  // the worker's
  // The current run of drops, logged when it drains.
  bool dropping_ = false;
  std::size_t superseded_ = 0, droppedEvents_ = 0, droppedTexts_ = 0, droppedTextBytes_ = 0;
  std::thread worker_;  // started by the first event
};

}  // namespace farlook::host
