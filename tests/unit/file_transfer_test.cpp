#include "host/desktop/file_transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace farlook::host {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFileName, HostileNames) {
  const std::string longStem(300, 'a');
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"C:\\x", "x"},
      {"C:x", "C_x"},
      {"..\\..\\windows\\system32\\evil.dll", "evil.dll"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"COM9.tar.gz", "_COM9.tar.gz"},
      {"CONSOLE", "CONSOLE"},
      {std::string("a\0b", 3), "a_b"},
      {"a\nb\tc", "a_b_c"},
      {"<>:\"|?*.txt", "_______.txt"},
      {".bashrc", "bashrc"},
      {"...", "file"},
      {"", "file"},
      {"/", "file"},
      {"name. . ", "name"},
      {"  spaced", "spaced"},
      {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},  // U+202E would show "exe.jpg"
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"bad\xFF.txt", "bad_.txt"},
      {longStem + ".txt", std::string(196, 'a') + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.In), c.Out) << c.In;
  // A long name of multi-byte characters is cut on a character boundary.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const std::string cut = sanitizeFileName(accents);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(NumberedFileName, KeepsTheExtension) {
  EXPECT_EQ(numberedFileName("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numberedFileName("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numberedFileName("README", 2), "README (2)");
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

class FileReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("farlook-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    receiver_ = std::make_unique<FileReceiver>(
        dir_.string(), 1 << 20, [this](const std::string& m) { replies_.push_back(m); }, "s1");
  }
  void TearDown() override {
    receiver_.reset();
    fs::remove_all(dir_);
  }

  void text(const std::string& s) {
    receiver_->onMessage({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
  }
  void bytes(const std::string& s) {
    receiver_->onMessage({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, true);
  }
  void offer(const std::string& name, size_t size, const std::string& sha) {
    text(R"({"type":"file_offer","name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha +
         R"("})");
  }
  // Sends data in chunks of at most 64 KiB.
  void send(const std::string& data) {
    for (size_t at = 0; at < data.size(); at += kFileChunkLimit) bytes(data.substr(at, kFileChunkLimit));
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    if (fs::exists(dir_))
      for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string last() const { return replies_.empty() ? std::string() : replies_.back(); }

  fs::path dir_;
  std::vector<std::string> replies_;
  std::unique_ptr<FileReceiver> receiver_;
};

TEST_F(FileReceiverTest, ReceivesWholeFilesAndNeverOverwrites) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7);
  for (int round = 0; round < 3; ++round) {
    offer("../notes.txt", data.size(), sha256Hex(data));
    EXPECT_EQ(last(), R"({"type":"file_accept","name":"notes.txt"})");
    send(data);
    EXPECT_TRUE(receiver_->progress().Active);
    text(R"({"type":"file_end"})");
    EXPECT_FALSE(receiver_->progress().Active);
  }
  EXPECT_EQ(replies_[1], R"({"type":"file_done","name":"notes.txt"})");
  EXPECT_EQ(replies_[3], R"({"type":"file_done","name":"notes (2).txt"})");
  EXPECT_EQ(replies_[5], R"({"type":"file_done","name":"notes (3).txt"})");
  EXPECT_EQ(files(), (std::set<std::string>{"notes.txt", "notes (2).txt", "notes (3).txt"}));
  EXPECT_EQ(read("notes (3).txt"), data);
  // An empty file is a file too.
  offer("empty", 0, sha256Hex(""));
  text(R"({"type":"file_end"})");
  EXPECT_EQ(last(), R"({"type":"file_done","name":"empty"})");
}

TEST_F(FileReceiverTest, FailedTransfersLeaveNothingAndTheChannelGoesOn) {
  const std::string data(100000, 'x');
  const std::string sha = sha256Hex(data);
  struct Case {
    const char* What;
    std::function<void()> Run;
    std::string Reason;
  } cases[] = {
      {"wrong checksum",
       [&] {
         offer("a.bin", data.size(), sha256Hex("other"));
         send(data);
         text(R"({"type":"file_end"})");
       },
       "checksum mismatch"},
      {"short",
       [&] {
         offer("a.bin", data.size(), sha);
         send(data.substr(0, 500));
         text(R"({"type":"file_end"})");
       },
       "the file ended early"},
      {"beyond the size",
       [&] {
         offer("a.bin", 10, sha);
         bytes("0123456789A");
       },
       "more data than offered"},
      {"chunk too large",
       [&] {
         offer("a.bin", data.size(), sha);
         bytes(std::string(kFileChunkLimit + 1, 'x'));
       },
       "a chunk is larger than 64 KiB"},
      {"chunk without offer", [&] { bytes("stray"); }, "no transfer is running"},
      {"end without offer", [&] { text(R"({"type":"file_end"})"); }, "no transfer is running"},
      {"over the limit", [&] { offer("big", (1 << 20) + 1, sha); },
       "the file is larger than the host takes (1048576 bytes)"},
      {"bad hash", [&] { offer("a", 1, "xyz"); }, "bad offer"},
      {"negative size", [&] { text(R"({"type":"file_offer","name":"a","size":-1,"sha256":")" + sha + R"("})"); },
       "bad offer"},
      {"no name", [&] { text(R"({"type":"file_offer","size":1,"sha256":")" + sha + R"("})"); }, "bad offer"},
      {"not JSON", [&] { text("{"); }, "unknown message"},
  };
  for (const Case& c : cases) {
    replies_.clear();
    c.Run();
    EXPECT_EQ(last(), R"({"type":"file_error","reason":")" + c.Reason + R"("})") << c.What;
    EXPECT_TRUE(files().empty()) << c.What;
    EXPECT_FALSE(receiver_->progress().Active) << c.What;
    // The next transfer works.
    offer("ok.txt", 3, sha256Hex("abc"));
    bytes("abc");
    text(R"({"type":"file_end"})");
    EXPECT_EQ(last(), R"({"type":"file_done","name":"ok.txt"})") << c.What;
    fs::remove(dir_ / "ok.txt");
  }
}

TEST_F(FileReceiverTest, CancelAndEndLeaveNothing) {
  offer("a.bin", 1000, sha256Hex(std::string(1000, 'a')));
  bytes(std::string(400, 'a'));
  EXPECT_EQ(files().size(), 1u);  // the hidden partial file
  EXPECT_EQ(files().begin()->front(), '.');
  text(R"({"type":"file_cancel"})");
  EXPECT_EQ(last(), R"({"type":"file_cancelled"})");
  EXPECT_TRUE(files().empty());

  // One at a time: a second offer is refused and the first goes on.
  offer("a.bin", 3, sha256Hex("abc"));
  offer("b.bin", 3, sha256Hex("abc"));
  EXPECT_EQ(last(), R"({"type":"file_error","reason":"a transfer is already running"})");
  EXPECT_EQ(receiver_->progress().Name, "a.bin");
  receiver_->abort();  // the session ended
  EXPECT_TRUE(files().empty());

  offer("c.bin", 3, sha256Hex("abc"));
  bytes("ab");
  receiver_.reset();  // the channel's handler went away
  EXPECT_TRUE(files().empty());
}

TEST_F(FileReceiverTest, AskFirstWaitsForTheAnswer) {
  bool ask = true;
  receiver_->askFirst([&] { return ask; });
  // Refused: nothing is made, the controller is told.
  offer("asked.txt", 3, sha256Hex("abc"));
  EXPECT_TRUE(replies_.empty());
  EXPECT_TRUE(receiver_->progress().Asking);
  EXPECT_TRUE(files().empty());
  receiver_->answer(false);
  EXPECT_EQ(last(), R"({"type":"file_error","reason":"the person at the host refused the file"})");
  EXPECT_FALSE(receiver_->progress().Active);
  // A chunk before the answer ends the offer.
  offer("asked.txt", 3, sha256Hex("abc"));
  bytes("abc");
  EXPECT_EQ(last(), R"({"type":"file_error","reason":"no chunk before the file is accepted"})");
  EXPECT_FALSE(receiver_->progress().Active);
  // Accepted: the file goes as without the question.
  offer("asked.txt", 3, sha256Hex("abc"));
  receiver_->answer(true);
  EXPECT_EQ(last(), R"({"type":"file_accept","name":"asked.txt"})");
  bytes("abc");
  text(R"({"type":"file_end"})");
  EXPECT_EQ(last(), R"({"type":"file_done","name":"asked.txt"})");
  EXPECT_EQ(read("asked.txt"), "abc");
  // With the switch off no question is asked.
  ask = false;
  offer("free.txt", 0, sha256Hex(""));
  EXPECT_EQ(last(), R"({"type":"file_accept","name":"free.txt"})");
}

TEST_F(FileReceiverTest, CancelAtTheHostDropsWhatIsStillComing) {
  const std::string data(200000, 'y');
  offer("c.bin", data.size(), sha256Hex(data));
  send(data.substr(0, 100000));
  receiver_->cancel("cancelled at the host");
  EXPECT_EQ(last(), R"({"type":"file_error","reason":"cancelled at the host"})");
  EXPECT_TRUE(files().empty());
  // The controller's chunks and end that crossed the cancel get no answers.
  replies_.clear();
  send(data.substr(100000));
  text(R"({"type":"file_end"})");
  EXPECT_TRUE(replies_.empty()) << last();
  // Its next file goes, and a stray chunk after that is answered again.
  offer("d.bin", 3, sha256Hex("abc"));
  bytes("abc");
  text(R"({"type":"file_end"})");
  EXPECT_EQ(last(), R"({"type":"file_done","name":"d.bin"})");
  bytes("stray");
  EXPECT_EQ(last(), R"({"type":"file_error","reason":"no transfer is running"})");
}

// A files channel that tells text from binary and holds what it is given
// for as long as the test says.
class FilesChannel final : public webrtc::DataChannel {
 public:
  std::atomic<uint64_t> Buffered{0};
  std::atomic<bool> Open{true};

  webrtc::ReadyState readyState() const override {
    return Open ? webrtc::ReadyState::Open : webrtc::ReadyState::Closed;
  }
  uint64_t bufferedAmount() const override { return Buffered; }
  uint64_t maxMessageSize() const override { return 262144; }
  bool send(const webrtc::SharedBytes& data) override {
    std::lock_guard lock(mu_);
    if (!Open) return false;
    MaxChunk = std::max(MaxChunk, data->size());
    bytes_.append(data->begin(), data->end());
    return true;
  }
  bool sendText(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
    bytesAtText_.push_back(bytes_.size());
    return Open;
  }
  void onMessage(webrtc::MessageHandler) override {}

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Waits until a text message starting with prefix was sent.
  bool waitText(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& t : texts())
        if (t.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  size_t MaxChunk = 0;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<size_t> bytesAtText_;
  std::string bytes_;
};

SignalMsg reply(const std::string& json) { return *decodeSignalMsg(json); }

class FileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("farlook-send-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (int i = 0; i < 300000; ++i) data_ += static_cast<char>(i * 13 + i / 7);
    path_ = (dir_ / "out put.bin").string();
    std::ofstream(path_, std::ios::binary) << data_;
  }
  void TearDown() override {
    sender_.reset();
    fs::remove_all(dir_);
  }
  bool waitDone() const {
    for (int i = 0; i < 5000 && sender_->progress().Active; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !sender_->progress().Active;
  }
  bool waitSent(uint64_t atLeast) const {
    for (int i = 0; i < 5000 && sender_->progress().Sent < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return sender_->progress().Sent >= atLeast;
  }

  fs::path dir_;
  std::string data_, path_;
  std::shared_ptr<FilesChannel> channel_ = std::make_shared<FilesChannel>();
  std::unique_ptr<FileSender> sender_ = std::make_unique<FileSender>(channel_, "s1");
};

TEST_F(FileSenderTest, OffersSendsPacedAndEnds) {
  ASSERT_TRUE(sender_->start(path_));
  std::string why;
  EXPECT_FALSE(sender_->start(path_, &why));
  EXPECT_EQ(why, "a file is still being sent");
  ASSERT_TRUE(channel_->waitText("{\"type\":\"file_offer\""));
  EXPECT_EQ(channel_->texts()[0],
            R"({"type":"file_offer","name":"out put.bin","size":300000,"sha256":")" + sha256Hex(data_) + R"("})");
  EXPECT_TRUE(sender_->progress().Waiting);
  EXPECT_TRUE(channel_->bytes().empty());  // nothing before the accept
  // A channel that holds more than 1 MiB gets nothing more until it drains.
  channel_->Buffered = 2 << 20;
  sender_->handle(reply(R"({"type":"file_accept","name":"out put.bin"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(channel_->bytes().empty());
  EXPECT_FALSE(sender_->progress().Waiting);
  channel_->Buffered = 0;
  ASSERT_TRUE(channel_->waitText(R"({"type":"file_end"})"));
  EXPECT_EQ(channel_->bytes(), data_);
  EXPECT_LE(channel_->MaxChunk, kFileChunkLimit);
  EXPECT_TRUE(sender_->progress().Active);  // until the controller's answer
  sender_->handle(reply(R"({"type":"file_done","name":"out put.bin"})"));
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(sender_->lastResult(), "sent, 300000 bytes");
  // The next one may go.
  EXPECT_TRUE(sender_->start(path_));
}

TEST_F(FileSenderTest, EndsEveryOtherWay) {
  struct Case {
    const char* What;
    std::function<void()> Run;
    std::string Result;
    bool SaysCancel;  // the controller is sent file_cancel
    bool SaysEnd;
  } cases[] = {
      {"refused", [&] { sender_->handle(reply(R"({"type":"file_error","reason":"declined"})")); },
       "refused by the controller: declined", false, false},
      {"cancelled before the accept", [&] { sender_->cancel(); }, "cancelled", true, false},
      {"cancelled while sending",
       [&] {
         channel_->Buffered = 2 << 20;  // holds the sender mid-way
         sender_->handle(reply(R"({"type":"file_accept"})"));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         sender_->cancel();
       },
       "cancelled", true, false},
      {"stopped by the controller",
       [&] {
         channel_->Buffered = 2 << 20;
         sender_->handle(reply(R"({"type":"file_accept"})"));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         sender_->handle(reply(R"({"type":"file_error","reason":"the controller cancelled the file"})"));
       },
       "stopped by the controller: the controller cancelled the file", false, false},
      {"not kept",
       [&] {
         sender_->handle(reply(R"({"type":"file_accept"})"));
         ASSERT_TRUE(channel_->waitText(R"({"type":"file_end"})"));
         sender_->handle(reply(R"({"type":"file_error","reason":"checksum mismatch"})"));
       },
       "not kept by the controller: checksum mismatch", false, true},
      {"channel closed", [&] { channel_->Open = false; }, "the controller's channel closed", false, false},
  };
  for (const Case& c : cases) {
    channel_ = std::make_shared<FilesChannel>();
    sender_ = std::make_unique<FileSender>(channel_, "s1");
    ASSERT_TRUE(sender_->start(path_)) << c.What;
    ASSERT_TRUE(channel_->waitText("{\"type\":\"file_offer\"")) << c.What;
    c.Run();
    ASSERT_TRUE(waitDone()) << c.What;
    EXPECT_EQ(sender_->lastResult(), c.Result) << c.What;
    const auto texts = channel_->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"type":"file_cancel"})"), c.SaysCancel ? 1 : 0) << c.What;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"type":"file_end"})"), c.SaysEnd ? 1 : 0) << c.What;
    EXPECT_LT(channel_->bytes().size(), c.SaysEnd ? data_.size() + 1 : data_.size()) << c.What;
  }
  std::string why;
  EXPECT_FALSE(sender_->start((dir_ / "missing").string(), &why));
  EXPECT_EQ(why, "not a file that can be read");
  EXPECT_FALSE(sender_->start(dir_.string(), &why));  // a folder
}

TEST_F(FileSenderTest, RoadSendsAnswersToTheSenderAndTheRestToTheReceiver) {
  sender_.reset();
  const fs::path in = dir_ / "in";
  FileRoad road(channel_, in.string(), 1 << 20, "s1");
  const auto textIn = [&](const std::string& s) {
    road.onMessage({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
  };
  ASSERT_TRUE(road.sender().start(path_));
  ASSERT_TRUE(channel_->waitText("{\"type\":\"file_offer\""));
  // Both ways at once: the controller's own offer goes to the receiver...
  textIn(R"({"type":"file_offer","name":"up.txt","size":3,"sha256":")" + sha256Hex("abc") + R"("})");
  ASSERT_TRUE(channel_->waitText(R"({"type":"file_accept","name":"up.txt"})"));
  road.onMessage({reinterpret_cast<const uint8_t*>("abc"), 3}, true);
  // ...its accept of ours to the sender, which then sends.
  textIn(R"({"type":"file_accept","name":"out put.bin"})");
  ASSERT_TRUE(channel_->waitText(R"({"type":"file_end"})"));
  textIn(R"({"type":"file_end"})");
  ASSERT_TRUE(channel_->waitText(R"({"type":"file_done","name":"up.txt"})"));
  textIn(R"({"type":"file_done","name":"out put.bin"})");
  for (int i = 0; i < 5000 && road.sender().progress().Active; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(road.sender().lastResult(), "sent, 300000 bytes");
  EXPECT_EQ(channel_->bytes(), data_);
  for (const auto& t : channel_->texts()) EXPECT_EQ(t.find("unknown message"), std::string::npos) << t;
  std::ifstream got(in / "up.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "abc");
}

TEST(DownloadsFolder, FollowsTheUserDirsFile) {
  const fs::path home = fs::temp_directory_path() / ("farlook-home-" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(downloadsFolder(), home.string() + "/Downloads");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloadsFolder(), home.string() + "/Telechargements");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative\"\n";
  EXPECT_EQ(downloadsFolder(), home.string() + "/Downloads");
  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace farlook::host
