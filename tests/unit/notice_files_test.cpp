// The notice watcher's part in files, with a notice that records what it is
// told to show: the running transfer's line, the question about an incoming
// file while "Ask first" is on, the answer reaching the receiver, a question
// left unanswered refused after the answer time-out, and Cancel transfer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/desktop/notice.h"
#include "support/fake_channel.h"

namespace farlook::host {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class RecordingNotice final : public platform::Notice {
 public:
  void update(const platform::NoticeView& view) override {
    std::lock_guard lock(mu_);
    view_ = view;
  }
  void show(size_t) override {}
  void hide() override {}
  void onStop(std::function<void()>) override {}
  void onCancelTransfer(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    cancel_ = std::move(handler);
  }
  void onFileAnswer(std::function<void(bool)> handler) override {
    std::lock_guard lock(mu_);
    answer_ = std::move(handler);
  }
  platform::NoticeView view() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  void pressCancel() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = cancel_;
    }
    if (f) f();
  }
  void answer(bool yes) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mu_);
      f = answer_;
    }
    if (f) f(yes);
  }
  // Waits until the view satisfies want.
  template <class F>
  bool await(F want) const {
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (want(view())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  platform::NoticeView view_;
  std::function<void()> cancel_;
  std::function<void(bool)> answer_;
};

std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {digits[d[i] >> 4], digits[d[i] & 15]};
  return out;
}

class NoticeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("farlook-notice-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    road_ = std::make_shared<FileRoad>(files_, dir_.string(), 1 << 20, "s1");
    road_->receiver().askFirst([this] { return gate_->confirm(); });
    auto entry = std::make_shared<PeerEntry>();
    entry->CtrlDC = ctrl_;
    entry->Session = std::make_shared<SessionState>("s1", gate_);
    entry->Files = std::make_shared<FileSlot>();
    entry->Files->set(road_);
    registry_.peers["s1"] = entry;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void offer(const std::string& name, const std::string& data) {
    const std::string m = R"({"type":"file_offer","name":")" + name + R"(","size":)" + std::to_string(data.size()) +
                          R"(,"sha256":")" + sha256Hex(data) + R"("})";
    road_->onMessage({reinterpret_cast<const uint8_t*>(m.data()), m.size()}, false);
  }
  std::string lastFileMessage() const {
    const auto t = files_->texts();
    return t.empty() ? std::string() : t.back();
  }

  fs::path dir_;
  Registry registry_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<testsupport::RecordingChannel> ctrl_ = std::make_shared<testsupport::RecordingChannel>();
  std::shared_ptr<testsupport::RecordingChannel> files_ = std::make_shared<testsupport::RecordingChannel>();
  std::shared_ptr<FileRoad> road_;
  std::shared_ptr<RecordingNotice> notice_ = std::make_shared<RecordingNotice>();
};

TEST_F(NoticeFilesTest, ShowsTransfersAndCancelsThem) {
  NoticeWatcher watcher(registry_, notice_, {}, std::chrono::milliseconds(20), DeskHooks{gate_, nullptr, {}});
  ASSERT_TRUE(notice_->await([](const auto& v) { return v.CanSendFile && v.Transfer.empty(); }));
  const std::string data(5000, 'z');
  offer("a.bin", data);
  road_->onMessage({reinterpret_cast<const uint8_t*>(data.data()), 2000}, true);
  EXPECT_TRUE(notice_->await([](const auto& v) { return v.Transfer == R"(Receiving "a.bin": 2.0 kB of 5.0 kB)"; }))
      << notice_->view().Transfer;
  notice_->pressCancel();
  EXPECT_EQ(lastFileMessage(), R"({"type":"file_error","reason":"cancelled at the host"})");
  EXPECT_TRUE(notice_->await([](const auto& v) { return v.Transfer.empty(); }));
  EXPECT_FALSE(road_->receiver().progress().Active);
  EXPECT_TRUE(!fs::exists(dir_) || fs::is_empty(dir_));
}

TEST_F(NoticeFilesTest, AsksFirstAndRefusesWhatIsNotAnswered) {
  gate_->setConfirm(true);
  DeskHooks hooks{gate_, nullptr, {}};
  hooks.AnswerTimeout = std::chrono::milliseconds(300);
  NoticeWatcher watcher(registry_, notice_, {}, std::chrono::milliseconds(20), hooks);
  // Accepted on the notice: the controller hears the accept.
  offer("yes.txt", "abc");
  ASSERT_TRUE(notice_->await([](const auto& v) {
    return v.FileQuestion == R"(A controller sends "yes.txt" (3 B). Accept it?)";
  })) << notice_->view().FileQuestion;
  EXPECT_TRUE(files_->texts().empty());
  notice_->answer(true);
  EXPECT_EQ(lastFileMessage(), R"({"type":"file_accept","name":"yes.txt"})");
  EXPECT_TRUE(notice_->await([](const auto& v) { return v.FileQuestion.empty(); }));
  const std::string end = R"({"type":"file_end"})";
  road_->onMessage({reinterpret_cast<const uint8_t*>("abc"), 3}, true);
  road_->onMessage({reinterpret_cast<const uint8_t*>(end.data()), end.size()}, false);
  EXPECT_EQ(lastFileMessage(), R"({"type":"file_done","name":"yes.txt"})");

  // Left unanswered: refused after the time-out, and the question goes.
  offer("late.txt", "abc");
  ASSERT_TRUE(notice_->await([](const auto& v) { return !v.FileQuestion.empty(); }));
  EXPECT_TRUE(notice_->await([](const auto& v) { return v.FileQuestion.empty(); }));
  EXPECT_EQ(lastFileMessage(), R"({"type":"file_error","reason":"the person at the host did not answer"})");
  EXPECT_FALSE(fs::exists(dir_ / "late.txt"));
}

}  // namespace
}  // namespace farlook::host
