#include "host/desktop/file_transfer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/json_escape.h"
#include "common/base/log.h"
#include "common/base/thread_name.h"
#include "common/text/unicode.h"

#ifdef _WIN32
#include "common/text/win_text.h"
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace farlook::host {
namespace {

constexpr size_t kNameLimit = 200;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, alone or before any extension, name a
// device on Windows whatever follows the first dot.
bool deviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (asciiEqualFold(stem, d)) return true;
  if (stem.size() == 4 && (asciiEqualFold(stem.substr(0, 3), "COM") || asciiEqualFold(stem.substr(0, 3), "LPT")))
    return stem[3] >= '0' && stem[3] <= '9';
  // COM¹ and friends, written in UTF-8.
  if (stem.size() == 5 && (asciiEqualFold(stem.substr(0, 3), "COM") || asciiEqualFold(stem.substr(0, 3), "LPT")))
    return stem.substr(3) == "\xC2\xB9" || stem.substr(3) == "\xC2\xB2" || stem.substr(3) == "\xC2\xB3";
  return false;
}

// Cuts s to at most limit bytes on a character boundary.
std::string_view cutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPathName(const std::filesystem::path& p) {
  const std::u8string name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

std::string message(std::string_view type, std::string_view key = {}, std::string_view value = {}) {
  std::string out = R"({"type":)";
  json::appendString(out, type);
  if (!key.empty()) {
    out += ',';
    json::appendString(out, key);
    out += ':';
    json::appendString(out, value);
  }
  out += '}';
  return out;
}

#ifndef _WIN32
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" as user-dirs.dirs writes it: a quoted
// value, $HOME the only expansion, relative values ignored.
std::string xdgDownloadDir(const std::string& home) {
  std::string config = envOrEmpty("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(kKey, 0) != 0) continue;
    const size_t end = line.find('"', kKey.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(kKey.size(), end - kKey.size());
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return {};
}
#endif

}  // namespace

std::string sanitizeFileName(std::string_view name) {
  // The last part of any path, with either separator.
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = unicode::decodeUTF8(name, i, cp);
    if (n == 0) {
      out += '_';  // a byte that is not UTF-8
      i += 1;
      continue;
    }
    // Controls, the characters Windows refuses, and the direction marks
    // that can make "gpj.exe" look like "exe.jpg".
    const bool reserved = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
                          (cp >= 0x2066 && cp <= 0x2069) ||
                          (cp < 0x80 &&
                           std::string_view("<>:\"|?*").find(static_cast<char>(cp)) != std::string_view::npos);
    if (reserved)
      out += '_';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  // No hidden file, no name Windows would silently change.
  const size_t first = out.find_first_not_of(". ");
  const size_t last = out.find_last_not_of(". ");
  out = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
  if (out.size() > kNameLimit) {
    const size_t dot = out.rfind('.');
    std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : std::string();
    out = std::string(cutUTF8(out, kNameLimit - ext.size())) + ext;
  }
  if (out.empty()) return "file";
  if (deviceName(out)) out = "_" + out;
  return out;
}

std::string numberedFileName(std::string_view name, int n) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string_view ext = stem.size() == name.size() ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::string downloadsFolder() {
#ifdef _WIN32
  // FOLDERID_Downloads, here rather than from the uuid library.
  static constexpr GUID kDownloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(kDownloads, 0, nullptr, &path) == S_OK && path != nullptr) out = fromWide(path);
  // Bound at run time: ole32 is not otherwise needed.
  if (path != nullptr) {
    using FreeFn = void(WINAPI*)(LPVOID);
    if (HMODULE ole = LoadLibraryW(L"ole32.dll")) {
      if (auto freeFn = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(ole, "CoTaskMemFree"))))
        freeFn(path);
    }
  }
  return out;
#else
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) return {};
  std::string dir = xdgDownloadDir(home);
  return dir.empty() ? home + "/Downloads" : dir;
#endif
}

struct FileReceiver::Transfer {
  std::string Name;      // as made safe
  std::string Expected;  // SHA-256, lower-case hex
  uint64_t Size = 0;
  uint64_t Received = 0;
  std::string TempPath;
  std::chrono::steady_clock::time_point Since;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Hash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
#ifdef _WIN32
  HANDLE File = INVALID_HANDLE_VALUE;
#else
  int File = -1;
#endif

  bool open(const std::string& folder) {
    std::array<unsigned char, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return false;
    TempPath = folder + "/.farlook-" + hex(random.data(), random.size()) + ".part";
#ifdef _WIN32
    const std::wstring wide = toPath(TempPath).wstring();
    File = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    return File != INVALID_HANDLE_VALUE;
#else
    File = ::open(TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return File >= 0;
#endif
  }

  bool write(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
#ifdef _WIN32
      DWORD n = 0;
      if (!WriteFile(File, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return false;
#else
      const ssize_t n = ::write(File, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
#endif
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  bool close() {
#ifdef _WIN32
    const bool ok = File == INVALID_HANDLE_VALUE || CloseHandle(File);
    File = INVALID_HANDLE_VALUE;
#else
    const bool ok = File < 0 || ::close(File) == 0;
    File = -1;
#endif
    return ok;
  }

  // Moves the finished file to the first free name of name, name (2), ...
  // without ever replacing a file: the empty string when none could be taken.
  std::string place(const std::string& folder) {
#ifdef _WIN32
    SetFileAttributesW(toPath(TempPath).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    for (int n = 1; n < 10000; ++n) {
      const std::string name = n == 1 ? Name : numberedFileName(Name, n);
      const std::string target = folder + "/" + name;
#ifdef _WIN32
      if (MoveFileExW(toPath(TempPath).wstring().c_str(), toPath(target).wstring().c_str(), 0)) return name;
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return {};
#else
      // link fails rather than replace, which rename would not.
      if (::link(TempPath.c_str(), target.c_str()) == 0) {
        ::unlink(TempPath.c_str());
        return name;
      }
      if (errno != EEXIST) return {};
#endif
    }
    return {};
  }

  void remove() {
    close();
    if (!TempPath.empty()) {
      std::error_code ec;
      std::filesystem::remove(toPath(TempPath), ec);
      TempPath.clear();
    }
  }

  ~Transfer() { remove(); }
};

FileReceiver::FileReceiver(std::string folder, uint64_t sizeLimit, std::function<void(const std::string&)> reply,
                           std::string sessionID)
    : folder_(std::move(folder)), sizeLimit_(sizeLimit), reply_(std::move(reply)), sessionID_(std::move(sessionID)) {}

FileReceiver::~FileReceiver() = default;

FileReceiver::Progress FileReceiver::progress() const {
  std::lock_guard lock(mu_);
  if (!transfer_) return {};
  return {true, asking_, transfer_->Name, transfer_->Received, transfer_->Size, transfer_->Since};
}

void FileReceiver::onMessage(std::span<const uint8_t> payload, bool binary) {
  if (binary) {
    chunk(payload);
    return;
  }
  const auto msg = decodeSignalMsg(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!msg) {
    reply_(message("file_error", "reason", "unknown message"));
    return;
  }
  handle(*msg);
}

void FileReceiver::handle(const SignalMsg& msg) {
  if (msg.Type == "file_offer") {
    offer(msg);
  } else if (msg.Type == "file_end") {
    finish();
  } else if (msg.Type == "file_cancel") {
    const bool had = progress().Active;
    drop();
    if (had) log::line("File transfer cancelled by the controller (" + sessionID_ + ")");
    reply_(message("file_cancelled"));
  } else {
    reply_(message("file_error", "reason", "unknown message"));
  }
}

void FileReceiver::askFirst(std::function<bool()> ask) {
  std::lock_guard lock(mu_);
  ask_ = std::move(ask);
}

void FileReceiver::offer(const SignalMsg& o) {
  std::function<bool()> ask;
  {
    std::lock_guard lock(mu_);
    if (transfer_) {
      // One at a time: the running transfer goes on.
      reply_(message("file_error", "reason", "a transfer is already running"));
      return;
    }
    discarding_ = false;  // what follows an offer belongs to it
    ask = ask_;
  }
  const bool sizeOK = o.Size && o.Size->kind == json::Value::Kind::Integer && o.Size->integer >= 0;
  const uint64_t bytes = sizeOK ? static_cast<uint64_t>(o.Size->integer) : 0;
  std::string expected = o.SHA256 && o.SHA256->isString() ? o.SHA256->text : std::string();
  for (char& c : expected)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  const bool hashOK = expected.size() == 64 && expected.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!o.Name || !o.Name->isString() || !sizeOK || !hashOK) {
    reply_(message("file_error", "reason", "bad offer"));
    return;
  }
  if (bytes > sizeLimit_) {
    reply_(message("file_error", "reason",
                   "the file is larger than the host takes (" + std::to_string(sizeLimit_) + " bytes)"));
    return;
  }
  if (folder_.empty()) {
    reply_(message("file_error", "reason", "the host has no downloads folder"));
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->Name = sanitizeFileName(o.Name->text);
  t->Size = bytes;
  t->Expected = std::move(expected);
  t->Since = std::chrono::steady_clock::now();
  const bool askNow = ask && ask();
  {
    std::lock_guard lock(mu_);
    transfer_ = std::move(t);
    asking_ = askNow;
  }
  if (askNow) {
    log::line("File offered (" + sessionID_ + "): " + std::to_string(bytes) +
              " bytes; the person at the desktop is asked");
    return;
  }
  start();
}

// Opens the temporary file of the transfer offered and accepts it.
void FileReceiver::start() {
  std::unique_lock lock(mu_);
  Transfer* t = transfer_.get();
  if (t == nullptr) return;
  asking_ = false;
  std::error_code ec;
  std::filesystem::create_directories(toPath(folder_), ec);
  if (!t->Hash || EVP_DigestInit_ex(t->Hash.get(), EVP_sha256(), nullptr) != 1 || !t->open(folder_)) {
    transfer_.reset();
    lock.unlock();
    reply_(message("file_error", "reason", "the host cannot write to its downloads folder"));
    return;
  }
  const std::string shown = t->Name;
  const uint64_t bytes = t->Size;
  lock.unlock();
  log::line("File transfer started (" + sessionID_ + "): " + std::to_string(bytes) + " bytes");
  reply_(message("file_accept", "name", shown));
}

void FileReceiver::answer(bool accept) {
  {
    std::lock_guard lock(mu_);
    if (!transfer_ || !asking_) return;
  }
  if (accept) {
    start();
    return;
  }
  drop();
  log::line("File refused at the desktop (" + sessionID_ + ")");
  reply_(message("file_error", "reason", "the person at the host refused the file"));
}

void FileReceiver::cancel(const std::string& reason) {
  std::unique_ptr<Transfer> t;  // removed outside the lock
  {
    std::lock_guard lock(mu_);
    if (!transfer_) return;
    // Chunks already sent are on their way; an offer waiting for its answer
    // has none. In one step with taking the transfer, so that no chunk in
    // between is answered as strayed.
    discarding_ = !asking_;
    asking_ = false;
    t = std::move(transfer_);
  }
  t.reset();
  log::line("File transfer from the controller ended at the desktop (" + sessionID_ + "): " + reason);
  reply_(message("file_error", "reason", reason));
}

void FileReceiver::chunk(std::span<const uint8_t> bytes) {
  std::unique_lock lock(mu_);
  Transfer* t = transfer_.get();
  if (t == nullptr || asking_) {
    if (discarding_ && t == nullptr) return;  // the rest of a transfer we ended
    lock.unlock();
    if (t == nullptr)
      reply_(message("file_error", "reason", "no transfer is running"));
    else
      fail("no chunk before the file is accepted");
    return;
  }
  if (bytes.size() > kFileChunkLimit || bytes.size() > t->Size - t->Received) {
    lock.unlock();
    fail(bytes.size() > kFileChunkLimit ? "a chunk is larger than 64 KiB" : "more data than offered");
    return;
  }
  const bool ok = EVP_DigestUpdate(t->Hash.get(), bytes.data(), bytes.size()) == 1 && t->write(bytes);
  t->Received += bytes.size();
  lock.unlock();
  if (!ok) fail("the host could not write the file");
}

void FileReceiver::finish() {
  std::unique_ptr<Transfer> t;
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    if (!asking_) t = std::move(transfer_);
    quiet = !transfer_ && discarding_;
    discarding_ = false;
  }
  if (!t) {
    if (!quiet) fail("no transfer is running");
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool hashed = EVP_DigestFinal_ex(t->Hash.get(), digest, &len) == 1;
  std::string reason;
  if (t->Received != t->Size)
    reason = "the file ended early";
  else if (!hashed || hex(digest, len) != t->Expected)
    reason = "checksum mismatch";
  else if (!t->close())
    reason = "the host could not write the file";
  std::string saved;
  if (reason.empty()) {
    saved = t->place(folder_);
    if (saved.empty()) reason = "the host could not name the file";
  }
  if (!reason.empty()) {
    t.reset();
    log::line("File transfer failed (" + sessionID_ + "): " + reason);
    reply_(message("file_error", "reason", reason));
    return;
  }
  t->TempPath.clear();  // it is the saved file now
  log::line("File received (" + sessionID_ + "): " + std::to_string(t->Size) + " bytes");
  reply_(message("file_done", "name", saved));
}

void FileReceiver::fail(const std::string& reason) {
  std::unique_ptr<Transfer> t;
  {
    // Its sender learns of it only after more chunks left: those are dropped.
    std::lock_guard lock(mu_);
    if (transfer_ && !asking_) discarding_ = true;
    asking_ = false;
    t = std::move(transfer_);
  }
  t.reset();
  log::line("File transfer failed (" + sessionID_ + "): " + reason);
  reply_(message("file_error", "reason", reason));
}

void FileReceiver::drop() {
  std::unique_ptr<Transfer> t;
  std::lock_guard lock(mu_);
  t = std::move(transfer_);
  asking_ = false;
}

void FileReceiver::abort() {
  if (!progress().Active) return;
  drop();
  log::line("File transfer ended with its session (" + sessionID_ + ")");
}

namespace {

constexpr uint64_t kSendHighWater = 1 << 20;  // bytes the channel may hold before we wait
constexpr auto kSendPause = std::chrono::milliseconds(2);
constexpr auto kClosedCheck = std::chrono::milliseconds(200);

std::string offerMessage(const std::string& name, uint64_t size, const std::string& sha) {
  std::string out = R"({"type":"file_offer","name":)";
  json::appendString(out, name);
  out += R"(,"size":)" + std::to_string(size) + R"(,"sha256":")" + sha + R"("})";
  return out;
}

}  // namespace

struct FileSender::State {
  std::weak_ptr<webrtc::DataChannel> Channel;
  std::string SessionID;
  mutable std::mutex Mu;
  std::condition_variable Cv;
  bool Running = false;
  bool Stop = false;  // cancelled, or the sender went away
  bool Gone = false;  // the sender went away: nothing is said any more
  bool Waiting = false;
  enum class Expect { Nothing, Accept, Done } Expecting = Expect::Nothing;
  std::optional<SignalMsg> Reply;  // the answer to what is expected
  bool Refused = false;            // a file_error while the chunks go
  std::string RefusedReason;
  std::string Name;
  uint64_t Size = 0;
  uint64_t Sent = 0;
  std::string LastResult;

  bool sendText(const std::string& text) {
    auto ch = Channel.lock();
    return ch && ch->sendText(text);
  }
  bool channelOpen() const {
    auto ch = Channel.lock();
    return ch && ch->readyState() == webrtc::ReadyState::Open;
  }

  // Waits for the controller's answer to what was said; nullopt when
  // stopped or the channel closed.
  std::optional<SignalMsg> await(Expect what) {
    std::unique_lock lock(Mu);
    Expecting = what;
    Reply.reset();
    for (;;) {
      if (Reply || Stop) break;
      lock.unlock();
      const bool open = channelOpen();
      lock.lock();
      if (!open) break;
      Cv.wait_for(lock, kClosedCheck, [&] { return Reply.has_value() || Stop; });
    }
    Expecting = Expect::Nothing;
    return std::exchange(Reply, std::nullopt);
  }

  // Ends the transfer with result (words for the person and the log).
  void finish(const std::string& result, bool cancelled) {
    if (cancelled && !Gone) sendText(R"({"type":"file_cancel"})");
    std::lock_guard lock(Mu);
    Running = false;
    Waiting = false;
    LastResult = result;
    if (!Gone) log::line("File to the controller (" + SessionID + "): " + result);
    Cv.notify_all();
  }

  void run(const std::string& path) {
    nameThisThread("file send");
    const auto stopped = [&] {
      std::lock_guard lock(Mu);
      return Stop;
    };
    // Hashed first: the offer carries the SHA-256.
    std::ifstream in(toPath(path), std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    if (!in || !hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
      finish("the file could not be read", false);
      return;
    }
    std::vector<char> buf(kFileChunkLimit);
    uint64_t hashed = 0;
    while (hashed < Size && !stopped()) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), Size - hashed)));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      EVP_DigestUpdate(hash.get(), buf.data(), n);
      hashed += n;
    }
    if (stopped()) {
      finish("cancelled", false);
      return;
    }
    if (hashed != Size) {
      finish("the file could not be read", false);
      return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &len);
    {
      std::lock_guard lock(Mu);
      Waiting = true;
    }
    if (!sendText(offerMessage(Name, Size, hex(digest, len)))) {
      finish("the controller's channel is closed", false);
      return;
    }
    const auto accepted = await(Expect::Accept);
    if (!accepted) {
      finish(stopped() ? "cancelled" : "the controller's channel closed", stopped());
      return;
    }
    if (accepted->Type != "file_accept") {
      const std::string reason = accepted->Reason && accepted->Reason->isString() ? accepted->Reason->text : "";
      finish("refused by the controller" + (reason.empty() ? std::string() : ": " + reason), false);
      return;
    }
    {
      std::lock_guard lock(Mu);
      Waiting = false;
    }
    in.clear();
    in.seekg(0);
    uint64_t sent = 0;
    while (sent < Size) {
      std::shared_ptr<webrtc::DataChannel> ch = Channel.lock();
      bool refused = false;
      std::string reason;
      {
        std::unique_lock lock(Mu);
        // Paced by what the channel still holds, so a large file never sits in memory.
        while (!Stop && !Refused && ch && ch->bufferedAmount() > kSendHighWater &&
               ch->readyState() == webrtc::ReadyState::Open)
          Cv.wait_for(lock, kSendPause);
        if (Stop) break;
        refused = Refused;
        reason = RefusedReason;
      }
      if (refused) {
        finish("stopped by the controller" + (reason.empty() ? std::string() : ": " + reason), false);
        return;
      }
      const size_t step = static_cast<size_t>(
          std::min<uint64_t>({kFileChunkLimit, ch ? ch->maxMessageSize() : kFileChunkLimit, Size - sent}));
      in.read(buf.data(), static_cast<std::streamsize>(step));
      const auto n = static_cast<size_t>(in.gcount());
      if (n != step) {
        finish("the file could not be read", true);
        return;
      }
      if (!ch ||
          !ch->send(std::make_shared<const std::vector<uint8_t>>(buf.begin(),
                                                                 buf.begin() + static_cast<std::ptrdiff_t>(n)))) {
        finish("the controller's channel closed", false);
        return;
      }
      sent += n;
      std::lock_guard lock(Mu);
      Sent = sent;
    }
    if (stopped()) {
      finish("cancelled", true);
      return;
    }
    sendText(R"({"type":"file_end"})");
    const auto done = await(Expect::Done);
    if (!done) {
      finish(stopped() ? "cancelled" : "the controller's channel closed", stopped());
      return;
    }
    if (done->Type == "file_done") {
      finish("sent, " + std::to_string(Size) + " bytes", false);
    } else {
      const std::string reason = done->Reason && done->Reason->isString() ? done->Reason->text : "";
      finish("not kept by the controller" + (reason.empty() ? std::string() : ": " + reason), false);
    }
  }
};

FileSender::FileSender(std::weak_ptr<webrtc::DataChannel> channel, std::string sessionID)
    : state_(std::make_shared<State>()) {
  state_->Channel = std::move(channel);
  state_->SessionID = std::move(sessionID);
}

FileSender::~FileSender() {
  // The thread holds the state and ends soon; it is not waited for, as this
  // may run on a thread of the stack.
  std::lock_guard lock(state_->Mu);
  state_->Stop = true;
  state_->Gone = true;
  state_->Cv.notify_all();
}

bool FileSender::start(const std::string& path, std::string* why) {
  std::error_code ec;
  const auto p = toPath(path);
  const bool regular = std::filesystem::is_regular_file(p, ec);
  const uint64_t size = regular ? std::filesystem::file_size(p, ec) : 0;
  if (!regular || ec) {
    if (why) *why = "not a file that can be read";
    return false;
  }
  {
    std::lock_guard lock(state_->Mu);
    if (state_->Running) {
      if (why) *why = "a file is still being sent";
      return false;
    }
    state_->Running = true;
    state_->Stop = false;
    state_->Refused = false;
    state_->RefusedReason.clear();
    state_->Waiting = false;
    state_->Name = fromPathName(p);
    state_->Size = size;
    state_->Sent = 0;
    state_->LastResult.clear();
  }
  log::line("File to the controller (" + state_->SessionID + "): " + std::to_string(size) + " bytes");
  std::thread([s = state_, path] { s->run(path); }).detach();
  return true;
}

void FileSender::handle(const SignalMsg& msg) {
  std::lock_guard lock(state_->Mu);
  if (!state_->Running) return;
  const bool answer = msg.Type == "file_accept" || msg.Type == "file_error" || msg.Type == "file_done";
  if (state_->Expecting == State::Expect::Accept && (msg.Type == "file_accept" || msg.Type == "file_error")) {
    state_->Reply = msg;
  } else if (state_->Expecting == State::Expect::Done && (msg.Type == "file_done" || msg.Type == "file_error")) {
    state_->Reply = msg;
  } else if (answer && msg.Type == "file_error") {
    // The controller stopped it while the chunks go.
    state_->Refused = true;
    state_->RefusedReason = msg.Reason && msg.Reason->isString() ? msg.Reason->text : std::string();
  }
  state_->Cv.notify_all();
}

void FileSender::cancel() {
  std::lock_guard lock(state_->Mu);
  if (!state_->Running) return;
  state_->Stop = true;
  state_->Cv.notify_all();
}

FileSender::Progress FileSender::progress() const {
  std::lock_guard lock(state_->Mu);
  if (!state_->Running) return {};
  return {true, state_->Waiting, state_->Name, state_->Sent, state_->Size};
}

std::string FileSender::lastResult() const {
  std::lock_guard lock(state_->Mu);
  return state_->LastResult;
}

FileRoad::FileRoad(std::weak_ptr<webrtc::DataChannel> channel, std::string folder, uint64_t sizeLimit,
                   std::string sessionID)
    : channel_(channel),
      receiver_(
          std::move(folder), sizeLimit,
          [channel](const std::string& reply) {
            if (auto ch = channel.lock()) ch->sendText(reply);
          },
          sessionID),
      sender_(channel, sessionID) {}

void FileRoad::onMessage(std::span<const uint8_t> payload, bool binary) {
  if (binary) {
    receiver_.chunk(payload);
    return;
  }
  const auto msg = decodeSignalMsg(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (msg && (msg->Type == "file_accept" || msg->Type == "file_done" || msg->Type == "file_error" ||
              msg->Type == "file_cancelled")) {
    sender_.handle(*msg);
  } else if (msg) {
    receiver_.handle(*msg);
  } else {
    receiver_.onMessage(payload, binary);  // answered as unknown
  }
}

bool FileRoad::open() const {
  auto ch = channel_.lock();
  return ch && ch->readyState() == webrtc::ReadyState::Open;
}

void FileRoad::cancel() {
  receiver_.cancel("cancelled at the host");
  sender_.cancel();
}

}  // namespace farlook::host
