// The input worker of one road: order, the bound on its backlog, what is
// dropped when the bound is hit, and the log line that says so.
#include "host/input_queue.h"

#include <gtest/gtest.h>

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
  platform::ScreenSize screenSize() override { return {100, 100}; }
  std::optional<platform::RGBAImage> captureScreen() override { return std::nullopt; }
  void setCursorPos(int32_t x, int32_t) override { record("move " + std::to_string(x)); }
  void mouseEvent(uint32_t flags, int32_t) override { record("mouse " + std::to_string(flags)); }
  void keybdEvent(uint8_t vk, uint32_t flags) override { record("key " + std::to_string(vk) + "/" + std::to_string(flags)); }
  void sendInput(std::span<const platform::keybdInput> r) override {
    if (!r.empty() && r[0].DwFlags == 0x0004) record(std::string("char ") + static_cast<char>(r[0].WScan));
  }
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
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::vector<std::string> Calls;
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

TEST(InputCost, IsOnePlusTheCharactersOfTheText) {
  EXPECT_EQ(inputCost(event("move")), 1u);
  EXPECT_EQ(inputCost(text("abc")), 4u);
  EXPECT_EQ(inputCost(text("\xC3\xA9\xF0\x9F\x98\x80")), 3u);  // two characters, six bytes
}

TEST(InputQueue, KeepsOrderAndBoundsTheBacklog) {
  GateDesktop desktop;
  ::testing::internal::CaptureStderr();
  {
    InputQueue queue(desktop, "server", 10);
    ASSERT_TRUE(queue.push(event("move", 0.01)));  // taken by the worker, which then waits
    ASSERT_TRUE(desktop.waitEntered());
    EXPECT_TRUE(queue.push(text("abcd")));          // 5: 6 pending
    EXPECT_TRUE(queue.push(event("move", 0.02)));   // 7
    EXPECT_TRUE(queue.push(event("down", 0.03)));   // 8
    EXPECT_FALSE(queue.push(text("xyz")));          // 12 would be past 10: dropped
    EXPECT_FALSE(queue.push(text("pq")));           // dropped as well, without a second line
    EXPECT_TRUE(queue.push(event("move", 0.04)));   // 9 still fits
    EXPECT_TRUE(queue.push(event("move", 0.05)));   // 10
    EXPECT_FALSE(queue.push(event("move", 0.06)));  // 11: dropped
    // Releases go on beyond the bound, up to twice it.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(queue.push(event("up", 0.07))) << i;
    EXPECT_FALSE(queue.push(event("keyup")));
    desktop.release();
    ASSERT_TRUE(queue.waitIdle(5s));
    auto calls = desktop.calls();
    std::vector<std::string> expected = {"move 1", "char a", "char b", "char c", "char d", "move 2",
                                         "move 3", "mouse 2", "move 4", "move 5"};
    for (int i = 0; i < 10; ++i) {
      expected.push_back("move 7");
      expected.push_back("mouse 4");
    }
    EXPECT_EQ(calls, expected);
    // Drained: events are taken again, and a later overflow is logged anew.
    EXPECT_TRUE(queue.push(text("z")));
    ASSERT_TRUE(queue.waitIdle(5s));
    EXPECT_EQ(desktop.calls().back(), "char z");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("input (server): backlog full"), std::string::npos) << log;
  EXPECT_EQ(log.find("backlog full"), log.rfind("backlog full")) << "one line per run of drops";
}

// Ends a queue while its worker is held inside its first call; returns the
// calls that were made.
std::vector<std::string> endWhileHeld(const std::function<void(InputQueue&)>& fill) {
  GateDesktop desktop;
  auto queue = std::make_unique<InputQueue>(desktop, "control", 1000);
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
