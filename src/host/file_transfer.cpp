#include "host/file_transfer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/json_escape.h"
#include "common/log.h"
#include "common/unicode.h"

#ifdef _WIN32
#include "host/win_text.h"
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
                          (cp < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(cp)) != std::string_view::npos);
    if (reserved) out += '_';
    else out.append(name.substr(i, n));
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

FileReceiver::FileReceiver(std::string folder, uint64_t sizeLimit,
                           std::function<void(const std::string&)> reply, std::string sessionID)
    : folder_(std::move(folder)), sizeLimit_(sizeLimit), reply_(std::move(reply)), sessionID_(std::move(sessionID)) {}

FileReceiver::~FileReceiver() = default;

FileReceiver::Progress FileReceiver::progress() const {
  std::lock_guard lock(mu_);
  if (!transfer_) return {};
  return {true, transfer_->Name, transfer_->Received, transfer_->Size};
}

void FileReceiver::onMessage(std::span<const uint8_t> payload, bool binary) {
  if (binary) {
    chunk(payload);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  namespace js = boost::json;
  js::error_code ec;
  const js::value v = js::parse(js::string_view(text.data(), text.size()), ec);
  const js::value* type = !ec && v.is_object() ? v.get_object().if_contains("type") : nullptr;
  const std::string_view kind = type != nullptr && type->is_string() ? std::string_view(type->get_string())
                                                                     : std::string_view();
  if (kind == "file_offer") {
    offer(v.get_object());
  } else if (kind == "file_end") {
    finish();
  } else if (kind == "file_cancel") {
    const bool had = progress().Active;
    drop();
    if (had) log::line("File transfer cancelled by the controller (" + sessionID_ + ")");
    reply_(message("file_cancelled"));
  } else {
    reply_(message("file_error", "reason", "unknown message"));
  }
}

void FileReceiver::offer(const boost::json::object& o) {
  if (progress().Active) {
    // One at a time: the running transfer goes on.
    reply_(message("file_error", "reason", "a transfer is already running"));
    return;
  }
  namespace js = boost::json;
  const js::value* name = o.if_contains("name");
  const js::value* size = o.if_contains("size");
  const js::value* sha = o.if_contains("sha256");
  uint64_t bytes = 0;
  bool sizeOK = false;
  if (size != nullptr && size->is_uint64()) bytes = size->get_uint64(), sizeOK = true;
  if (size != nullptr && size->is_int64() && size->get_int64() >= 0)
    bytes = static_cast<uint64_t>(size->get_int64()), sizeOK = true;
  std::string expected = sha != nullptr && sha->is_string() ? std::string(sha->get_string()) : std::string();
  for (char& c : expected)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  const bool hashOK = expected.size() == 64 && expected.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (name == nullptr || !name->is_string() || !sizeOK || !hashOK) {
    reply_(message("file_error", "reason", "bad offer"));
    return;
  }
  if (bytes > sizeLimit_) {
    reply_(message("file_error", "reason", "the file is larger than the host takes (" + std::to_string(sizeLimit_) + " bytes)"));
    return;
  }
  if (folder_.empty()) {
    reply_(message("file_error", "reason", "the host has no downloads folder"));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(toPath(folder_), ec);
  auto t = std::make_unique<Transfer>();
  t->Name = sanitizeFileName(std::string_view(name->get_string()));
  t->Size = bytes;
  t->Expected = std::move(expected);
  if (!t->Hash || EVP_DigestInit_ex(t->Hash.get(), EVP_sha256(), nullptr) != 1 || !t->open(folder_)) {
    reply_(message("file_error", "reason", "the host cannot write to its downloads folder"));
    return;
  }
  const std::string shown = t->Name;
  {
    std::lock_guard lock(mu_);
    transfer_ = std::move(t);
  }
  log::line("File transfer started (" + sessionID_ + "): " + std::to_string(bytes) + " bytes");
  reply_(message("file_accept", "name", shown));
}

void FileReceiver::chunk(std::span<const uint8_t> bytes) {
  std::unique_lock lock(mu_);
  Transfer* t = transfer_.get();
  if (t == nullptr) {
    lock.unlock();
    reply_(message("file_error", "reason", "no transfer is running"));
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
  {
    std::lock_guard lock(mu_);
    t = std::move(transfer_);
  }
  if (!t) {
    reply_(message("file_error", "reason", "no transfer is running"));
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool hashed = EVP_DigestFinal_ex(t->Hash.get(), digest, &len) == 1;
  std::string reason;
  if (t->Received != t->Size) reason = "the file ended early";
  else if (!hashed || hex(digest, len) != t->Expected) reason = "checksum mismatch";
  else if (!t->close()) reason = "the host could not write the file";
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
  drop();
  log::line("File transfer failed (" + sessionID_ + "): " + reason);
  reply_(message("file_error", "reason", reason));
}

void FileReceiver::drop() {
  std::unique_ptr<Transfer> t;
  std::lock_guard lock(mu_);
  t = std::move(transfer_);
}

void FileReceiver::abort() {
  if (!progress().Active) return;
  drop();
  log::line("File transfer ended with its session (" + sessionID_ + ")");
}

}  // namespace farlook::host
