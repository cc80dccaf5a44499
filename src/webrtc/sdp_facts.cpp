#include "webrtc/sdp_facts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace farlook::webrtc {
namespace {

// SDP lines without their CR LF (a bare LF is tolerated).
std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isApplication(std::string_view mline) { return startsWith(mline, "m=application "); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "sha-256 AB:CD:..." (the value after "a=fingerprint:").
std::optional<Fingerprint> parseFingerprint(std::string_view value) {
  value = trim(value);
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  Fingerprint fp;
  fp.Algorithm = lower(value.substr(0, sp));
  std::string_view hex = trim(value.substr(sp + 1));
  while (!hex.empty()) {
    if (hex.size() < 2) return std::nullopt;
    const int hi = hexDigit(hex[0]);
    const int lo = hexDigit(hex[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    fp.Digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
    hex.remove_prefix(2);
    if (hex.empty()) break;
    if (hex.front() != ':' || hex.size() == 1) return std::nullopt;
    hex.remove_prefix(1);
  }
  if (fp.Digest.empty()) return std::nullopt;
  return fp;
}

// A decimal size; 0 and anything that is not a plain number give the default.
uint64_t parseMaxMessageSize(std::string_view value) {
  value = trim(value);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || end != value.data() + value.size()) return kDefaultMaxMessageSize;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;  // only digits, just very many
  if (ec != std::errc() || n == 0) return kDefaultMaxMessageSize;
  return n;
}

const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

SDPFacts readSDPFacts(std::string_view sdp) {
  SDPFacts facts;
  std::vector<Fingerprint> sessionFingerprints;
  std::vector<Fingerprint> mediaFingerprints;
  bool inSession = true;
  bool inApplication = false;
  bool sawApplication = false;
  for (std::string_view line : splitLines(sdp)) {
    if (startsWith(line, "m=")) {
      inSession = false;
      // Only the first application section counts; the host offers one.
      inApplication = isApplication(line) && !sawApplication;
      if (inApplication) sawApplication = true;
      continue;
    }
    if (!inSession && !inApplication) continue;
    if (startsWith(line, "a=fingerprint:")) {
      if (auto fp = parseFingerprint(line.substr(14)))
        (inSession ? sessionFingerprints : mediaFingerprints).push_back(std::move(*fp));
    } else if (inApplication && startsWith(line, "a=mid:")) {
      facts.Mid = std::string(trim(line.substr(6)));
    } else if (inApplication && startsWith(line, "a=max-message-size:")) {
      facts.MaxMessageSize = parseMaxMessageSize(line.substr(19));
    }
  }
  facts.HasApplication = sawApplication;
  facts.Fingerprints = mediaFingerprints.empty() ? std::move(sessionFingerprints)
                                                 : std::move(mediaFingerprints);
  return facts;
}

std::string withMaxMessageSize(std::string_view sdp, uint64_t size) {
  const std::string attr = "a=max-message-size:" + std::to_string(size) + "\r\n";
  std::string out;
  out.reserve(sdp.size() + attr.size());
  bool inApplication = false;
  bool has = false;
  auto closeSection = [&] {
    if (inApplication && !has) out += attr;
  };
  std::string_view rest = sdp;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(raw.size());
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (startsWith(line, "m=")) {
      closeSection();
      inApplication = isApplication(line);
      has = false;
    } else if (inApplication && startsWith(line, "a=max-message-size:")) {
      has = true;
    }
    out += raw;
    if (raw.back() != '\n') out += "\r\n";  // a last line without its line end
  }
  closeSection();
  return out;
}

bool certificateMatches(const std::vector<uint8_t>& der, const std::vector<Fingerprint>& fingerprints) {
  if (der.empty()) return false;
  for (const Fingerprint& fp : fingerprints) {
    const EVP_MD* md = digestFor(fp.Algorithm);
    if (!md) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(der.data(), der.size(), digest, &len, md, nullptr)) continue;
    if (len == fp.Digest.size() && std::equal(fp.Digest.begin(), fp.Digest.end(), digest)) return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> pemToDER(std::string_view pem) {
  if (pem.empty()) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return std::nullopt;
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::vector<uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_X509(cert.get(), &p) != len) return std::nullopt;
  return der;
}

}  // namespace farlook::webrtc
