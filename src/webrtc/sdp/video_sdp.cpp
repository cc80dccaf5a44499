#include "webrtc/sdp/video_sdp.h"

#include <cctype>
#include <charconv>
#include <map>

namespace farlook::webrtc {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Section {
  std::string_view MLine;
  std::string Mid;
  bool Rejected = false;
  bool Receives = true;
  std::vector<int> Formats;
  std::map<int, std::string> Names;  // payload type -> upper-case codec name
  std::map<int, std::string> Fmtp;
  int ColorSpace = 0;
  int PlayoutDelay = 0;
};

std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  while (!sdp.empty()) {
    const size_t eol = sdp.find('\n');
    std::string_view line = sdp.substr(0, eol);
    sdp = eol == std::string_view::npos ? std::string_view() : sdp.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("m=", 0) == 0) {
      Section& s = out.emplace_back();
      s.MLine = line;
      // m=<media> <port> <proto> <fmt> ...
      std::vector<std::string_view> words;
      std::string_view rest = line.substr(2);
      while (!rest.empty()) {
        const size_t sp = rest.find(' ');
        if (sp != 0) words.push_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (words.size() >= 2) s.Rejected = words[1] == "0";
      for (size_t i = 3; i < words.size(); ++i)
        if (auto pt = number(words[i])) s.Formats.push_back(*pt);
      continue;
    }
    if (out.empty()) continue;
    Section& s = out.back();
    if (line.rfind("a=mid:", 0) == 0) {
      s.Mid = std::string(line.substr(6));
    } else if (line == "a=inactive" || line == "a=sendonly") {
      s.Receives = false;
    } else if (line.rfind("a=rtpmap:", 0) == 0) {
      std::string_view v = line.substr(9);
      const size_t sp = v.find(' ');
      if (sp == std::string_view::npos) continue;
      const auto pt = number(v.substr(0, sp));
      if (!pt) continue;
      std::string_view name = v.substr(sp + 1);
      name = name.substr(0, name.find('/'));
      s.Names[*pt] = upper(name);
    } else if (line.rfind("a=extmap:", 0) == 0) {
      std::string_view v = line.substr(9);
      const size_t sp = v.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string_view id = v.substr(0, sp);
      id = id.substr(0, id.find('/'));
      std::string_view uri = v.substr(sp + 1);
      uri = uri.substr(0, uri.find(' '));
      const auto n = number(id);
      if (n && *n > 0 && *n < 15 && uri == kColorSpaceExtensionURI) s.ColorSpace = *n;
      if (n && *n > 0 && *n < 15 && uri == kPlayoutDelayExtensionURI) s.PlayoutDelay = *n;
    } else if (line.rfind("a=fmtp:", 0) == 0) {
      std::string_view v = line.substr(7);
      const size_t sp = v.find(' ');
      if (sp == std::string_view::npos) continue;
      if (const auto pt = number(v.substr(0, sp))) s.Fmtp[*pt] = std::string(v.substr(sp + 1));
    }
  }
  return out;
}

// VP9 in profile 0 only: 8-bit 4:2:0, what the encoder makes.
bool usable(const Section& s, int pt, const std::string& codec) {
  if (codec != "VP9") return true;
  const auto f = s.Fmtp.find(pt);
  if (f == s.Fmtp.end()) return true;
  const size_t at = f->second.find("profile-id=");
  return at == std::string::npos || f->second.compare(at + 11, 1, "0") == 0;
}

}  // namespace

VideoAnswer readVideoAnswer(std::string_view sdp, std::string_view mid, const std::vector<std::string>& preference) {
  VideoAnswer out;
  for (const Section& s : sections(sdp)) {
    if (s.Mid != mid) continue;
    out.Present = true;
    if (s.Rejected || !s.Receives || s.MLine.rfind("m=video ", 0) != 0) return out;
    for (const std::string& want : preference) {
      const std::string name = upper(want);
      for (int pt : s.Formats) {
        const auto n = s.Names.find(pt);
        if (n == s.Names.end() || n->second != name || !usable(s, pt, name)) continue;
        bool seen = false;
        for (const auto& k : out.Kept) seen = seen || k.first == name;
        if (seen) break;
        out.Kept.emplace_back(name, pt);
        if (!out.Accepted) {
          out.Accepted = true;
          out.Codec = name;
          out.PayloadType = pt;
          out.ColorSpaceExtension = s.ColorSpace;
          out.PlayoutDelayExtension = s.PlayoutDelay;
        }
        break;
      }
    }
    return out;
  }
  return out;
}

}  // namespace farlook::webrtc
