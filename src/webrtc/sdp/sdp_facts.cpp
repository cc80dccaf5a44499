#include "webrtc/sdp/sdp_facts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "common/text/text.h"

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

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isApplication(std::string_view mline) { return startsWith(mline, "m=application "); }

// "sha-256 AB:CD:..." (the value after "a=fingerprint:").
std::optional<Fingerprint> parseFingerprint(std::string_view value) {
  value = trim(value);
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  Fingerprint fp;
  fp.Algorithm = asciiLower(value.substr(0, sp));
  std::string_view hex = trim(value.substr(sp + 1));
  while (!hex.empty()) {
    if (hex.size() < 2) return std::nullopt;
    const int hi = hexValue(hex[0]);
    const int lo = hexValue(hex[1]);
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
  facts.Fingerprints = mediaFingerprints.empty() ? std::move(sessionFingerprints) : std::move(mediaFingerprints);
  return facts;
}

std::string withPlainMaxMessageSize(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  bool inApplication = false;
  bool sawApplication = false;
  while (!sdp.empty()) {
    const std::size_t nl = sdp.find('\n');
    const std::string_view whole = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(whole.size());
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWith(line, "m=")) {
      inApplication = isApplication(line) && !sawApplication;
      if (inApplication) sawApplication = true;
    } else if (inApplication && startsWith(line, "a=max-message-size:")) {
      const uint64_t value = std::min<uint64_t>(parseMaxMessageSize(line.substr(19)), 4294967295u);
      out += "a=max-message-size:" + std::to_string(value);
      out += whole.substr(line.size());  // the line's own end
      continue;
    }
    out += whole;
  }
  return out;
}

}  // namespace farlook::webrtc
