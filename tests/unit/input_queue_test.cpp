// The input worker of one road: order, the bound on its backlog, what is
// dropped when the bound is hit and the log lines that say so, what the road
// lets go of when it ends, and its own wheel remainder.
#include "host/input/input_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace farlook::host {
namespace {

using namespace std::chrono_literals;

// Records calls; holds the worker inside its first call until released.
class GateDesktop final : public platform::Desktop {
 public:
  explicit GateDesktop(int64_t width = 100) : width_(width) {}
  platform::ScreenSize screenSize() override { return {width_, 100}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t) override { record("move " + std::to_string(x)); }
  void mouseEvent(uint32_t flags, int32_t data) override {
    record("mouse " + std::to_string(flags) + (data != 0 ? " " + std::to_string(data) : std::string()));
  }
  void keybdEvent(uint8_t vk, uint32_t flags) override {
    record("key " + std::to_string(vk) + "/" + std::to_string(flags));
  }
  void sendInput(std::span<const platform::keybdInput> r) override {
    if (!r.empty() && r[0].DwFlags == 0x0004) record(std::string("char ") + static_cast<char>(r[0].WScan));
  }
  bool scrollsByNotch() const override { return Notches; }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return Calls;
  }

 private:
  void record(std::string s) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    Calls.push_back(std::move(s));
  }
  const int64_t width_;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::vector<std::string> Calls;

 public:
  bool Notches = false;
};

InputEvent event(std::string kind, double x = 0) {
  InputEvent e;
  e.Kind = std::move(kind);
  e.X = x;
  return e;
}

InputEvent text(std::string t) {
  InputEvent e = event("text");
  e.Text = std::move(t);
  return e;
}

InputEvent key(std::string kind, std::string k) {
  InputEvent e = event(std::move(kind));
  e.Key = std::move(k);
  return e;
}

InputEvent button(std::string kind, int64_t b, double x = 0) {
  InputEvent e = event(std::move(kind), x);
  e.Button = b;
  return e;
}

InputEvent wheel(int64_t dy) {
  InputEvent e = event("wheel");
  e.DY = dy;
  return e;
}

TEST(InputQueue, KeepsOrderAndBoundsTheBacklog) {
  GateDesktop desktop;
  ::testing::internal::CaptureStderr();
  {
    InputQueue queue(desktop, "server", InputLimits{.Events = 5, .TextBytes = 6});
    ASSERT_TRUE(queue.push(event("move", 0.01)));  // taken by the worker, which then waits
    ASSERT_TRUE(desktop.waitEntered());
    EXPECT_TRUE(queue.push(text("abcd")));         // 1 waiting, 4 bytes of text
    EXPECT_TRUE(queue.push(event("move", 0.02)));  // 2
    EXPECT_TRUE(queue.push(event("down", 0.03)));  // 3
    EXPECT_FALSE(queue.push(text("xyz")));         // 7 bytes would be past 6: dropped whole
    EXPECT_TRUE(queue.push(text("pq")));           // 4, 6 bytes
    EXPECT_TRUE(queue.push(event("move", 0.04)));  // 5: full
    EXPECT_TRUE(queue.push(event("move", 0.05)));  // the move at 2 gives way
    EXPECT_TRUE(queue.push(key("keydown", "a")));  // the move at 4 gives way: the one at 5 supersedes it
    // Nothing after the move at 5 sets the pointer: it stays, and a release
    // goes on beyond the bound.
    EXPECT_TRUE(queue.push(key("keyup", "a")));
    EXPECT_FALSE(queue.push(wheel(120)));          // neither a move to give way nor a release
    EXPECT_TRUE(queue.push(event("move", 0.06)));  // supersedes the move at 5
    desktop.release();
    ASSERT_TRUE(queue.waitIdle(5s));
    const std::vector<std::string> expected = {"move 1",  "char a", "char b", "char c",   "char d",   "move 3",
                                               "mouse 2", "char p", "char q", "key 65/0", "key 65/2", "move 6"};
    EXPECT_EQ(desktop.calls(), expected);
    // Drained: events are taken again, and a later overflow is logged anew.
    EXPECT_TRUE(queue.push(text("z")));
    ASSERT_TRUE(queue.waitIdle(5s));
    EXPECT_EQ(desktop.calls().back(), "char z");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("input (server): a text of 3 characters (3 bytes) dropped: 4 bytes of text pending, at most 6"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(
                "input (server): backlog drained; 3 older moves superseded, 1 events and 1 texts (3 bytes) dropped"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dropped:"), log.rfind("dropped:")) << "one line when a run of drops starts";
}

// A paste is bounded by its bytes, not by a count of characters that one
// paste exceeds: 5,000 characters on an empty road are typed whole; only a
// text beyond the bound is dropped, and the log says what.
TEST(InputQueue, ALongTextFitsAndOneBeyondTheByteBoundIsDroppedWithWhatItWas) {
  GateDesktop desktop;
  desktop.release();
  ::testing::internal::CaptureStderr();
  {
    InputQueue queue(desktop, "control s");
    EXPECT_TRUE(queue.push(text(std::string(5000, 'k'))));
    ASSERT_TRUE(queue.waitIdle(30s));
    EXPECT_EQ(desktop.calls().size(), 5000u);
    EXPECT_FALSE(queue.push(text(std::string(InputLimits{}.TextBytes, 'k') + "\xC3\xA9")));
    ASSERT_TRUE(queue.waitIdle(5s));
    EXPECT_EQ(desktop.calls().size(), 5000u);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("input (control s): a text of 1048577 characters (1048578 bytes) dropped: 0 bytes of text "
                     "pending, at most 1048576"),
            std::string::npos)
      << log;
}

// A burst of moves far beyond the bound leaves the pointer where the last
// one points, and no press or release of the burst is lost.
TEST(InputQueue, ABurstOfMovesEndsAtTheNewestAndKeepsItsPressAndRelease) {
  GateDesktop desktop(8192);  // i / 8192 of it is exactly i
  {
    InputQueue queue(desktop, "control s");
    ASSERT_TRUE(queue.push(event("move", 0)));
    ASSERT_TRUE(desktop.waitEntered());
    ASSERT_TRUE(queue.push(event("down", 1 / 8192.0)));
    for (int i = 1; i <= 6001; ++i) ASSERT_TRUE(queue.push(event("move", i / 8192.0))) << i;
    ASSERT_TRUE(queue.push(event("up", 6001 / 8192.0)));
    ::testing::internal::CaptureStderr();
    desktop.release();
    ASSERT_TRUE(queue.waitIdle(30s));
    ::testing::internal::GetCapturedStderr();
  }
  const auto calls = desktop.calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_LE(calls.size(), InputLimits{}.Events + 4);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"move 0", "move 1", "mouse 2"}));
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"move 6000", "move 6001", "move 6001", "mouse 4"}));
}

// What a road pressed and did not release is let go of when the road ends,
// the newest first: by close() (a controller gone) and by end() (the
// signaling connection gone), after which the road goes on.
TEST(InputQueue, TheEndOfARoadReleasesWhatItHoldsNewestFirst) {
  GateDesktop desktop;
  desktop.release();
  InputQueue queue(desktop, "server");
  for (const InputEvent& e : {key("keydown", "Shift"), key("keydown", "a"), key("keydown", "a"), button("down", 0, 0.5),
                              key("keydown", "Control"), key("keyup", "Control"), button("down", 2, 0.5),
                              button("up", 2, 0.5), button("down", 1, 0.25), key("keydown", "\xC3\xA9")})
    ASSERT_TRUE(queue.push(e));
  ASSERT_TRUE(queue.waitIdle(5s));
  const std::size_t before = desktop.calls().size();
  queue.end();
  auto calls = desktop.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"mouse 64", "mouse 4", "key 65/2", "key 16/2"}))
      << "middle, left, A and Shift, newest first; nothing for what was released or typed whole";

  // The road goes on, and holds only what it pressed since.
  ASSERT_TRUE(queue.push(key("keydown", "Alt")));
  ASSERT_TRUE(queue.waitIdle(5s));
  queue.end();
  queue.end();  // nothing more to let go of
  calls = desktop.calls();
  EXPECT_EQ(calls.back(), "key 18/2");
  EXPECT_EQ(std::count(calls.begin() + before, calls.end(), "key 18/2"), 1);

  ASSERT_TRUE(queue.push(button("down", 0, 0.5)));
  ASSERT_TRUE(queue.waitIdle(5s));
  queue.close();
  EXPECT_EQ(desktop.calls().back(), "mouse 4");
  EXPECT_FALSE(queue.push(key("keydown", "a"))) << "a closed road takes nothing";
}

// Ending a road in the middle of a long text stops after the character being
// typed, then lets go.
TEST(InputQueue, EndingARoadStopsItsTextAndDropsWhatWaits) {
  GateDesktop desktop;
  InputQueue queue(desktop, "server");
  ASSERT_TRUE(queue.push(key("keydown", "Shift")));
  ASSERT_TRUE(desktop.waitEntered());
  ASSERT_TRUE(queue.push(text(std::string(500, 'x'))));
  ASSERT_TRUE(queue.push(event("move", 0.5)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    desktop.release();
  });
  queue.end();
  releaser.join();
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"key 16/0", "key 16/2"}));
}

// On a platform that scrolls by whole notches, each road keeps its own half
// notch; a change of direction and the end of the road start afresh.
TEST(InputQueue, EachRoadKeepsItsOwnWheelRemainder) {
  struct Case {
    const char* Name;
    std::vector<std::vector<int64_t>> Roads;  // the DY of each road, one road after the other
    std::vector<std::string> Turns;           // what reaches the desktop
  };
  const Case cases[] = {
      {"whole notches", {{120, -240}}, {"mouse 2048 -120", "mouse 2048 240"}},
      {"half notches add up", {{60, 60, 60}}, {"mouse 2048 -120"}},
      {"a change of direction starts afresh", {{60, -120, 60, 120}}, {"mouse 2048 120", "mouse 2048 -120"}},
      {"the end of a road forgets its half notch", {{60}, {60}}, {}},
      {"a fresh road after a half notch",
       {{-60}, {120, -120, 120, -120}},
       {"mouse 2048 -120", "mouse 2048 120", "mouse 2048 -120", "mouse 2048 120"}},
  };
  for (const Case& c : cases) {
    GateDesktop desktop;
    desktop.Notches = true;
    desktop.release();
    for (const auto& amounts : c.Roads) {
      InputQueue road(desktop, "control s");
      for (int64_t dy : amounts) ASSERT_TRUE(road.push(wheel(dy)));
      ASSERT_TRUE(road.waitIdle(5s));
    }
    EXPECT_EQ(desktop.calls(), c.Turns) << c.Name;
  }
  // Two roads at once: one's half notch does not complete the other's.
  GateDesktop desktop;
  desktop.Notches = true;
  desktop.release();
  InputQueue a(desktop, "a"), b(desktop, "b");
  ASSERT_TRUE(a.push(wheel(60)));
  ASSERT_TRUE(a.waitIdle(5s));
  ASSERT_TRUE(b.push(wheel(60)));
  ASSERT_TRUE(b.waitIdle(5s));
  EXPECT_TRUE(desktop.calls().empty());
  ASSERT_TRUE(a.push(wheel(60)));
  ASSERT_TRUE(a.waitIdle(5s));
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"mouse 2048 -120"});

  // A platform that takes any amount gets each as it came.
  GateDesktop any;
  any.release();
  InputQueue road(any, "control s");
  ASSERT_TRUE(road.push(wheel(60)));
  ASSERT_TRUE(road.waitIdle(5s));
  EXPECT_EQ(any.calls(), std::vector<std::string>{"mouse 2048 -60"});
}

// A clipboard text is placed in turn with the road's events: the worker
// places it (the caller never waits), and a paste after it comes after.
TEST(InputQueue, AClipboardTextIsPlacedInTurnWithTheKeys) {
  GateDesktop desktop;
  desktop.release();
  std::mutex mu;
  std::condition_variable cv;
  bool placing = false, placed = false;
  std::vector<std::string> texts;
  InputQueue queue(desktop, "control s", InputLimits{}, [&](std::string t) {
    std::unique_lock lock(mu);
    placing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return placed; });
    texts.push_back(std::move(t));
  });
  ASSERT_TRUE(queue.pushClipboard("pasted"));
  ASSERT_TRUE(queue.push(key("keydown", "Control")));
  ASSERT_TRUE(queue.push(key("keydown", "v")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return placing; }));
    EXPECT_TRUE(desktop.calls().empty()) << "the paste keys wait for the text";
    placed = true;
    cv.notify_all();
  }
  ASSERT_TRUE(queue.waitIdle(5s));
  EXPECT_EQ(texts, std::vector<std::string>{"pasted"});
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"key 17/0", "key 86/0"}));
}

// Clipboard texts that come faster than they are placed: while one is being
// placed, later ones wait, and a newer text takes the place of a waiting one
// when nothing but moves lies between them (nothing could paste the older
// one). A key or a button between them keeps both, in order. The first
// placement is held until every step is pushed.
struct ClipboardRun {
  const char* Name;
  std::vector<std::string> Steps;  // "t:TEXT", "move:X", "key:K" (down), "down:X" (left button)
  std::vector<std::string> Expected;
};

class InputQueueClipboard : public ::testing::TestWithParam<ClipboardRun> {};

TEST_P(InputQueueClipboard, OnlyTheNewestOfTextsNothingCouldPasteIsPlaced) {
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string s) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
    }
  } log;
  class LogDesktop final : public platform::Desktop {
   public:
    explicit LogDesktop(Log& log) : log_(log) {}
    platform::ScreenSize screenSize() override { return {100, 100}; }
    std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
    void setCursorPos(int32_t x, int32_t) override { log_.add("move " + std::to_string(x)); }
    void mouseEvent(uint32_t flags, int32_t) override { log_.add("mouse " + std::to_string(flags)); }
    void keybdEvent(uint8_t vk, uint32_t flags) override {
      log_.add("key " + std::to_string(vk) + "/" + std::to_string(flags));
    }
    void sendInput(std::span<const platform::keybdInput>) override { log_.add("input"); }

   private:
    Log& log_;
  } desktop(log);
  std::mutex mu;
  std::condition_variable cv;
  bool placing = false, go = false;
  InputQueue queue(desktop, "control s", InputLimits{}, [&](std::string t) {
    if (t == "first") {
      std::unique_lock lock(mu);
      placing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    log.add("clip " + t);
  });
  ASSERT_TRUE(queue.pushClipboard("first"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return placing; }));
  }
  for (const std::string& step : GetParam().Steps) {
    const std::string kind = step.substr(0, step.find(':')), arg = step.substr(step.find(':') + 1);
    const bool taken = kind == "t"      ? queue.pushClipboard(arg)
                       : kind == "move" ? queue.push(event("move", std::stod(arg)))
                       : kind == "key"  ? queue.push(key("keydown", arg))
                                        : queue.push(button("down", 0, std::stod(arg)));
    ASSERT_TRUE(taken) << step;
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(queue.waitIdle(5s));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.lines, GetParam().Expected);
}

std::vector<std::string> manyTexts() {
  std::vector<std::string> steps;
  for (int i = 0; i < 500; ++i) steps.push_back("t:text " + std::to_string(i));
  return steps;
}

INSTANTIATE_TEST_SUITE_P(Runs, InputQueueClipboard,
                         ::testing::Values(ClipboardRun{"texts_only", manyTexts(), {"clip first", "clip text 499"}},
                                           ClipboardRun{"moves_between",
                                                        {"t:a", "move:0.1", "t:b", "move:0.2"},
                                                        {"clip first", "clip b", "move 10", "move 20"}},
                                           ClipboardRun{"a_key_between",
                                                        {"t:a", "key:v", "t:b"},
                                                        {"clip first", "clip a", "key 86/0", "clip b"}},
                                           ClipboardRun{"a_button_between",
                                                        {"t:a", "down:0.3", "t:b"},
                                                        {"clip first", "clip a", "move 30", "mouse 2", "clip b"}}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Ends a queue while its worker is held inside its first call; returns the
// calls that were made.
std::vector<std::string> endWhileHeld(const std::function<void(InputQueue&)>& fill) {
  GateDesktop desktop;
  auto queue = std::make_unique<InputQueue>(desktop, "control");
  fill(*queue);
  EXPECT_TRUE(desktop.waitEntered());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    desktop.release();
  });
  queue.reset();
  releaser.join();
  return desktop.calls();
}

// A queue destroyed with events pending drops them and ends its worker; in
// the middle of a long text it waits for the character being typed, not for
// the rest of the text.
TEST(InputQueue, EndsWithoutInjectingWhatIsPending) {
  EXPECT_LE(endWhileHeld([](InputQueue& q) {
              q.push(event("move", 0.01));
              for (int i = 0; i < 20; ++i) q.push(event("move", 0.02));
            }).size(),
            2u);
  EXPECT_LE(endWhileHeld([](InputQueue& q) { q.push(text(std::string(500, 'x'))); }).size(), 2u);
}

}  // namespace
}  // namespace farlook::host
