#include "signal/net/turn.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json/json_escape.h"

namespace farlook::signal {

namespace {
constexpr std::size_t kMaxSecretBytes = 4096;
}

TurnCredential turnCredential(std::string_view secret, int64_t expiry, std::string_view tag) {
  TurnCredential out;
  out.username = std::to_string(expiry) + ":" + std::string(tag);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac, &macLen);
  std::string b64(4 * ((macLen + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(macLen));
  b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  out.password = std::move(b64);
  return out;
}

std::string turnIceServersJSON(const TurnConfig& cfg, std::string_view tag, std::chrono::system_clock::time_point now) {
  if (!cfg.enabled()) return {};
  int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                   cfg.lifetime.count();
  TurnCredential cred = turnCredential(cfg.secret, expiry, tag);
  std::string out = R"([{"urls":[)";
  for (std::size_t i = 0; i < cfg.urls.size(); ++i) {
    if (i) out += ',';
    json::appendString(out, cfg.urls[i]);
  }
  out += R"(],"username":)";
  json::appendString(out, cred.username);
  out += R"(,"credential":)";
  json::appendString(out, cred.password);
  out += "}]";
  return out;
}

bool readTurnSecret(const std::string& path, std::string& secret, std::string& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; what was opened is
  // checked below, so a device or a FIFO is refused before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open TURN secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok || !S_ISREG(st.st_mode)) {
    error = "TURN secret file " + path + " is not a regular file";
    ok = false;
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    error = "TURN secret file " + path + " may be read or written by others (chmod 600 it)";
    ok = false;
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    error = "TURN secret file " + path + " belongs to another user";
    ok = false;
  } else if (st.st_size > static_cast<off_t>(kMaxSecretBytes)) {
    error = "TURN secret file " + path + " is too large";
    ok = false;
  }
  std::string text;
  if (ok) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxSecretBytes) text.append(buf, n);
    if (n < 0) {
      error = "cannot read TURN secret file " + path + ": " + std::strerror(errno);
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) return false;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = "TURN secret file " + path + " is empty";
    return false;
  }
  secret = std::move(text);
  return true;
}

}  // namespace farlook::signal
