#include "host/file_transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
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
    text(R"({"type":"file_offer","name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
         sha + R"("})");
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
      {"wrong checksum", [&] { offer("a.bin", data.size(), sha256Hex("other")); send(data); text(R"({"type":"file_end"})"); },
       "checksum mismatch"},
      {"short", [&] { offer("a.bin", data.size(), sha); send(data.substr(0, 500)); text(R"({"type":"file_end"})"); },
       "the file ended early"},
      {"beyond the size", [&] { offer("a.bin", 10, sha); bytes("0123456789A"); }, "more data than offered"},
      {"chunk too large", [&] { offer("a.bin", data.size(), sha); bytes(std::string(kFileChunkLimit + 1, 'x')); },
       "a chunk is larger than 64 KiB"},
      {"chunk without offer", [&] { bytes("stray"); }, "no transfer is running"},
      {"end without offer", [&] { text(R"({"type":"file_end"})"); }, "no transfer is running"},
      {"over the limit", [&] { offer("big", (1 << 20) + 1, sha); }, "the file is larger than the host takes (1048576 bytes)"},
      {"bad hash", [&] { offer("a", 1, "xyz"); }, "bad offer"},
      {"negative size", [&] { text(R"({"type":"file_offer","name":"a","size":-1,"sha256":")" + sha + R"("})"); }, "bad offer"},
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
