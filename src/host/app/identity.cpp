#include "host/app/identity.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <vector>

#include "common/json/json_escape.h"
#include "common/text/pin.h"
#include "common/text/unicode.h"

#ifdef _WIN32
// windows.h (through win_text.h) comes after the project headers: its macros
// clash with names they declare.
#include "common/text/win_text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace farlook::host {
namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool isSep(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\server\share" at the front of a path.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n])) ++n;
    if (n + 1 < p.size() && !isSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSep(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string configFolder() {
  DWORD n = GetEnvironmentVariableW(L"AppData", nullptr, 0);
  if (n == 0) return ".";
  std::wstring w(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"AppData", w.data(), n);
  if (got == 0 || got >= n) return ".";
  std::string dir = fromWide(w.c_str());
  return dir.empty() ? "." : dir;
}
#else
constexpr char kSep = '/';
bool isSep(char c) { return c == '/'; }
size_t volumeLength(std::string_view) { return 0; }

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Relative values of XDG_CONFIG_HOME are to be ignored, as the base
// directory convention says.
std::string configFolder() {
  std::string xdg = envOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = envOrEmpty("HOME");
  if (!home.empty()) return home + "/.config";
  return ".";
}
#endif

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(kSep);
    out.append(p);
  }
  return cleanPath(out);
}

// Random bytes from OpenSSL's CSPRNG, fetched a buffer at a time.
class RandomBytes {
 public:
  unsigned char next() {
    if (pos_ == buf_.size()) {
      if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) {
        // The system source itself, should OpenSSL's generator ever fail.
        std::random_device device;
        for (auto& b : buf_) b = static_cast<unsigned char>(device());
      }
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  std::array<unsigned char, 256> buf_{};
  size_t pos_ = 256;
};

// One uniform draw of a digit: bytes of 250 and above are rejected, so each
// digit keeps exactly 25 of the 250 accepted values.
char drawDigit(RandomBytes& source) {
  for (;;) {
    unsigned char b = source.next();
    if (b < 250) return static_cast<char>('0' + b % 10);
  }
}

// A strict JSON reader that keeps the top-level "id" and "pin" strings. It
// keeps its nesting on a stack of its own, so any depth reads in bounded
// native stack: a deep but valid file is not taken for a damaged one.
// Strings are decoded the lenient way: a byte that is not well-formed UTF-8
// and an unpaired surrogate escape each become U+FFFD.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view s) : s_(s) {}

  bool read(Config& into) {
    Config found = into;
    bool topObject = false;
    std::vector<char> stack;
    std::string* target = nullptr;  // field of the member whose value comes next
    for (;;) {
      // A value.
      skipSpace();
      if (eof()) return false;
      char c = s_[i_];
      std::string* field = target;
      target = nullptr;
      if (c == '{' || c == '[') {
        if (stack.empty() && c == '{') topObject = true;
        stack.push_back(c);
        ++i_;
        skipSpace();
        if (!eof() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack.pop_back();
        } else if (c == '{') {
          if (!member(stack, topObject, target, found)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        std::string value;
        if (!string(field != nullptr ? &value : nullptr)) return false;
        if (field != nullptr) *field = std::move(value);
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      // What follows a value: a separator or the end of its container.
      bool next = false;
      while (!next) {
        skipSpace();
        if (stack.empty()) {
          if (!eof()) return false;
          if (!topObject) return false;
          into = std::move(found);
          return true;
        }
        if (eof()) return false;
        char d = s_[i_++];
        if (stack.back() == '{') {
          if (d == ',') {
            if (!member(stack, topObject, target, found)) return false;
            next = true;
          } else if (d != '}') {
            return false;
          } else {
            stack.pop_back();
          }
        } else {
          if (d == ',') {
            next = true;
          } else if (d != ']') {
            return false;
          } else {
            stack.pop_back();
          }
        }
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A member's key and colon; target is set when the member is a top-level
  // "id" or "pin". Keys match without regard to case: under Unicode simple
  // case folding only the ASCII letters fold to those of "id" and "pin".
  bool member(const std::vector<char>& stack, bool topObject, std::string*& target, Config& found) {
    skipSpace();
    if (eof() || s_[i_] != '"') return false;
    std::string key;
    if (!string(&key)) return false;
    skipSpace();
    if (eof() || s_[i_] != ':') return false;
    ++i_;
    target = nullptr;
    if (topObject && stack.size() == 1) {
      if (equalsFold(key, "id"))
        target = &found.ID;
      else if (equalsFold(key, "pin"))
        target = &found.PIN;
    }
    return true;
  }

  static bool equalsFold(std::string_view a, std::string_view lowerWord) {
    if (a.size() != lowerWord.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      char c = a[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != lowerWord[k]) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    if (eof()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u" at position p, or -1.
  long hex4(size_t p) const {
    if (p + 6 > s_.size() || s_[p] != '\\' || s_[p + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = p + 2; k < p + 6; ++k) {
      char c = s_[k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At the opening quote; out, when given, receives the decoded text.
  bool string(std::string* out) {
    ++i_;
    for (;;) {
      if (eof()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        char e = s_[i_ + 1];
        char simple = 0;
        switch (e) {
          case '"':
            simple = '"';
            break;
          case '\\':
            simple = '\\';
            break;
          case '/':
            simple = '/';
            break;
          case 'b':
            simple = '\b';
            break;
          case 'f':
            simple = '\f';
            break;
          case 'n':
            simple = '\n';
            break;
          case 'r':
            simple = '\r';
            break;
          case 't':
            simple = '\t';
            break;
          case 'u':
            break;
          default:
            return false;
        }
        if (e != 'u') {
          if (out != nullptr) out->push_back(simple);
          i_ += 2;
          continue;
        }
        long cp = hex4(i_);
        if (cp < 0) return false;
        i_ += 6;
        if (cp >= 0xD800 && cp < 0xE000) {
          long low = hex4(i_);
          if (cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i_ += 6;
          } else {
            cp = unicode::kReplacement;
          }
        }
        if (out != nullptr) unicode::appendUTF8(*out, static_cast<char32_t>(cp));
        continue;
      }
      if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      char32_t cp = 0;
      size_t n = unicode::decodeUTF8(s_, i_, cp);
      if (n == 0) {
        if (out != nullptr) unicode::appendUTF8(*out, unicode::kReplacement);
        ++i_;
      } else {
        if (out != nullptr) out->append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool readFile(const std::string& path, std::string& content) {
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::path p = toPath(path);
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // a folder, or a read error
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
#endif
}

// Creates dir and its missing parents. On Linux every folder made here gets
// exactly 0700, whatever the umask.
void makeFolders(const std::string& dir) {
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::create_directories(toPath(dir), ec);
#else
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) ::chmod(prefix.c_str(), 0700);
  }
#endif
}

// Creates or truncates the file in place. On Linux it holds exactly 0600
// afterwards, also when it existed before with wider bits: it keeps the PIN.
void writeFile(const std::string& path, const std::string& content) {
#ifdef _WIN32
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
#endif
}

}  // namespace

std::string cleanPath(std::string_view path) {
  size_t vol = volumeLength(path);
  std::string out(path.substr(0, vol));
#ifdef _WIN32
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
#endif
  std::string_view p = path.substr(vol);
  if (p.empty()) return out.empty() ? "." : out;
  bool rooted = isSep(p[0]);
  const size_t base = out.size();
  size_t r = 0;
  size_t dotdot = base;  // out may not be backtracked below this
  if (rooted) {
    out.push_back(kSep);
    r = 1;
    dotdot = base + 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > base) out.push_back(kSep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != base + 1) || (!rooted && out.size() != base)) out.push_back(kSep);
      for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.size() == base) out.push_back('.');
  return out;
}

std::string configPath() { return joinPath({configFolder(), "Farlook", "config.json"}); }

std::string randDigits(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  RandomBytes source;
  for (int k = 0; k < n; ++k) out.push_back(drawDigit(source));
  return out;
}

bool decodeConfig(std::string_view content, Config& into) { return ConfigReader(content).read(into); }

std::string encodeConfig(const Config& config) {
  std::string out = "{\n  \"id\": ";
  json::appendString(out, config.ID);
  out += ",\n  \"pin\": ";
  json::appendString(out, config.PIN);
  out += "\n}";
  return out;
}

Config loadOrCreateConfig(std::string_view idOverride, std::string_view pinOverride) {
  const std::string path = configPath();
  Config cfg;
  std::string content;
  if (readFile(path, content)) (void)decodeConfig(content, cfg);
  if (!idOverride.empty()) {
    std::string id = upperCase(idOverride);
    std::erase(id, '-');
    cfg.ID = std::move(id);
  }
  if (!pinOverride.empty()) cfg.PIN = std::string(pinOverride);
  if (cfg.ID.empty()) cfg.ID = randDigits(9);
  if (cfg.PIN.empty()) cfg.PIN = randDigits(6);
  size_t slash = path.find_last_of(kSep);
  makeFolders(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
  writeFile(path, encodeConfig(cfg));
  return cfg;
}

}  // namespace farlook::host
