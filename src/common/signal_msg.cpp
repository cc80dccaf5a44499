#include "common/signal_msg.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "common/json_escape.h"

namespace farlook {

// ---------------------------------------------------------------------------
// Writing

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double; plain decimals
// between 1e-6 and 1e21, exponent form (without padding zeros) outside.
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';  // JSON has no form for these
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
      size_t k = e + 2;
      while (k + 1 < s.size() && s[k] == '0') s.erase(k, 1);
    }
  }
  out += s;
}

void appendKey(std::string& out, const char* key, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void appendOptString(std::string& out, const std::optional<std::string>& s) {
  if (s) json::appendString(out, *s);
  else out += "null";
}

void appendEvent(std::string& out, const InputEvent& e) {
  bool first = true;
  out += '{';
  appendKey(out, "kind", first);
  json::appendString(out, e.Kind);
  auto num = [&](const char* k, double v) {
    if (v != 0) { appendKey(out, k, first); appendDouble(out, v); }
  };
  auto integer = [&](const char* k, int64_t v) {
    if (v != 0) { appendKey(out, k, first); appendInt(out, v); }
  };
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) { appendKey(out, k, first); json::appendString(out, v); }
  };
  auto flag = [&](const char* k, bool v) {
    if (v) { appendKey(out, k, first); out += "true"; }
  };
  num("x", e.X);
  num("y", e.Y);
  integer("button", e.Button);
  integer("dx", e.DX);
  integer("dy", e.DY);
  str("key", e.Key);
  str("code", e.Code);
  str("text", e.Text);
  flag("ctrl", e.Ctrl);
  flag("alt", e.Alt);
  flag("shift", e.Shift);
  flag("meta", e.Meta);
  out += '}';
}

}  // namespace

std::string encodeSignalMsg(const SignalMsg& msg) {
  std::string out;
  out.reserve(64 + msg.SessionID.size() + (msg.SDP ? msg.SDP->SDP.size() + 32 : 0) +
              (msg.Candidate ? msg.Candidate->Candidate.size() + 96 : 0));
  bool first = true;
  out += '{';
  appendKey(out, "type", first);
  json::appendString(out, msg.Type);
  if (!msg.SessionID.empty()) {
    appendKey(out, "sessionId", first);
    json::appendString(out, msg.SessionID);
  }
  if (msg.SDP) {
    appendKey(out, "sdp", first);
    out += "{\"type\":";
    json::appendString(out, msg.SDP->Type);
    out += ",\"sdp\":";
    json::appendString(out, msg.SDP->SDP);
    out += '}';
  }
  if (msg.Candidate) {
    const IceCandidate& c = *msg.Candidate;
    appendKey(out, "candidate", first);
    out += "{\"candidate\":";
    json::appendString(out, c.Candidate);
    out += ",\"sdpMid\":";
    appendOptString(out, c.SDPMid);
    out += ",\"sdpMLineIndex\":";
    if (c.SDPMLineIndex) appendInt(out, *c.SDPMLineIndex);
    else out += "null";
    out += ",\"usernameFragment\":";
    appendOptString(out, c.UsernameFragment);
    out += '}';
  }
  if (msg.Event) {
    appendKey(out, "event", first);
    appendEvent(out, *msg.Event);
  }
  if (msg.T != 0) {
    appendKey(out, "t", first);
    appendInt(out, msg.T);
  }
  if (msg.Viewers != 0) {
    appendKey(out, "viewers", first);
    appendInt(out, msg.Viewers);
  }
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------------------
// Reading
//
// A streaming (SAX) reader rather than a parsed DOM: a DOM object folds exact
// duplicate names into the first one's place, which would lose the document
// order that "the last case-insensitive match wins" depends on.

namespace {

namespace bj = boost::json;

enum class Field {
  Unknown,
  // envelope
  Type, SessionID, SDP, Candidate, Event, T, Viewers,
  // session description
  DescType, DescSDP,
  // ICE candidate
  CandCandidate, CandMid, CandMLineIndex, CandUfrag,
  // input event
  Kind, X, Y, Button, DX, DY, Key, Code, Text, Ctrl, Alt, Shift, Meta,
};

enum class Level { Envelope, Desc, Cand, Event };

struct Name {
  const char* folded;  // the key, lower case
  Field field;
};

constexpr Name envelopeNames[] = {
    {"type", Field::Type}, {"sessionid", Field::SessionID}, {"sdp", Field::SDP},
    {"candidate", Field::Candidate}, {"event", Field::Event}, {"t", Field::T},
    {"viewers", Field::Viewers},
};
constexpr Name descNames[] = {{"type", Field::DescType}, {"sdp", Field::DescSDP}};
constexpr Name candNames[] = {
    {"candidate", Field::CandCandidate}, {"sdpmid", Field::CandMid},
    {"sdpmlineindex", Field::CandMLineIndex}, {"usernamefragment", Field::CandUfrag},
};
constexpr Name eventNames[] = {
    {"kind", Field::Kind}, {"x", Field::X}, {"y", Field::Y}, {"button", Field::Button},
    {"dx", Field::DX}, {"dy", Field::DY}, {"key", Field::Key}, {"code", Field::Code},
    {"text", Field::Text}, {"ctrl", Field::Ctrl}, {"alt", Field::Alt},
    {"shift", Field::Shift}, {"meta", Field::Meta},
};

// Folds a member name for matching: ASCII letters to lower case, and the two
// non-ASCII letters whose case folding lands on an ASCII letter (U+017F long
// s, U+212A Kelvin sign) to that letter. Every other byte stays as it is, so
// no other difference between names is tolerated.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

template <size_t N>
Field lookup(const Name (&names)[N], std::string_view key) {
  std::string f = foldName(key);
  for (const Name& n : names)
    if (f == n.folded) return n.field;
  return Field::Unknown;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  SignalMsg msg;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (skip_ > 0) { ++skip_; return true; }
    if (!started_) {
      started_ = true;
      levels_.push_back(Level::Envelope);
      return true;
    }
    // A record named again fills the one already read: its later members win
    // member by member, like every other repeated name.
    switch (pending_) {
      case Field::Unknown: skip_ = 1; return true;
      case Field::SDP:
        if (!msg.SDP) msg.SDP.emplace();
        levels_.push_back(Level::Desc);
        return true;
      case Field::Candidate:
        if (!msg.Candidate) msg.Candidate.emplace();
        levels_.push_back(Level::Cand);
        return true;
      case Field::Event:
        if (!msg.Event) msg.Event.emplace();
        levels_.push_back(Level::Event);
        return true;
      default: return fail(ec);
    }
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    if (skip_ > 0) { --skip_; return true; }
    levels_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    if (skip_ > 0) { ++skip_; return true; }
    if (!started_ || pending_ != Field::Unknown) return fail(ec);
    skip_ = 1;
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    --skip_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ > 0) return true;
    buf_.append(s.data(), s.size());
    switch (levels_.back()) {
      case Level::Envelope: pending_ = lookup(envelopeNames, buf_); break;
      case Level::Desc: pending_ = lookup(descNames, buf_); break;
      case Level::Cand: pending_ = lookup(candNames, buf_); break;
      case Level::Event: pending_ = lookup(eventNames, buf_); break;
    }
    buf_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_ > 0) return true;
    if (!started_) return fail(ec);
    buf_.append(s.data(), s.size());
    std::string v = std::move(buf_);
    buf_.clear();
    switch (pending_) {
      case Field::Unknown: return true;
      case Field::Type: msg.Type = std::move(v); return true;
      case Field::SessionID: msg.SessionID = std::move(v); return true;
      case Field::DescType: return setDescType(v, ec);
      case Field::DescSDP: msg.SDP->SDP = std::move(v); return true;
      case Field::CandCandidate: msg.Candidate->Candidate = std::move(v); return true;
      case Field::CandMid: msg.Candidate->SDPMid = std::move(v); return true;
      case Field::CandUfrag: msg.Candidate->UsernameFragment = std::move(v); return true;
      case Field::Kind: msg.Event->Kind = std::move(v); return true;
      case Field::Key: msg.Event->Key = std::move(v); return true;
      case Field::Code: msg.Event->Code = std::move(v); return true;
      case Field::Text: msg.Event->Text = std::move(v); return true;
      default: return fail(ec);
    }
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (skip_ == 0) num_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(int64_t v, bj::string_view, bj::error_code& ec) {
    num_.clear();
    if (skip_ > 0) return true;
    if (!started_) return fail(ec);
    switch (pending_) {
      case Field::Unknown: return true;
      case Field::T: msg.T = v; return true;
      case Field::Viewers: msg.Viewers = v; return true;
      case Field::CandMLineIndex:
        if (v < 0 || v > 65535) return fail(ec);
        msg.Candidate->SDPMLineIndex = static_cast<uint16_t>(v);
        return true;
      case Field::X: msg.Event->X = static_cast<double>(v); return true;
      case Field::Y: msg.Event->Y = static_cast<double>(v); return true;
      case Field::Button: msg.Event->Button = v; return true;
      case Field::DX: msg.Event->DX = v; return true;
      case Field::DY: msg.Event->DY = v; return true;
      default: return fail(ec);
    }
  }

  bool on_uint64(uint64_t v, bj::string_view, bj::error_code& ec) {
    num_.clear();
    if (skip_ > 0) return true;
    if (!started_) return fail(ec);
    switch (pending_) {
      case Field::Unknown: return true;
      // Only values above the int64 range come here.
      case Field::X: msg.Event->X = static_cast<double>(v); return true;
      case Field::Y: msg.Event->Y = static_cast<double>(v); return true;
      default: return fail(ec);
    }
  }

  bool on_double(double v, bj::string_view s, bj::error_code& ec) {
    num_.append(s.data(), s.size());
    std::string text = std::move(num_);
    num_.clear();
    if (skip_ > 0) return true;
    if (!started_) return fail(ec);
    switch (pending_) {
      case Field::Unknown: return true;
      case Field::X: return readDouble(text, v, msg.Event->X, ec);
      case Field::Y: return readDouble(text, v, msg.Event->Y, ec);
      // Integer fields take no fraction and no exponent, even "1.0" or "1e2".
      default: return fail(ec);
    }
  }

  bool on_bool(bool v, bj::error_code& ec) {
    if (skip_ > 0) return true;
    if (!started_) return fail(ec);
    switch (pending_) {
      case Field::Unknown: return true;
      case Field::Ctrl: msg.Event->Ctrl = v; return true;
      case Field::Alt: msg.Event->Alt = v; return true;
      case Field::Shift: msg.Event->Shift = v; return true;
      case Field::Meta: msg.Event->Meta = v; return true;
      default: return fail(ec);
    }
  }

  bool on_null(bj::error_code&) {
    if (skip_ > 0) return true;
    if (!started_) {
      // The literal null as the whole payload: an empty envelope.
      started_ = true;
      return true;
    }
    // null empties a record or an optional member and leaves any other field
    // as it was.
    switch (pending_) {
      case Field::SDP: msg.SDP.reset(); break;
      case Field::Candidate: msg.Candidate.reset(); break;
      case Field::Event: msg.Event.reset(); break;
      case Field::CandMid: msg.Candidate->SDPMid.reset(); break;
      case Field::CandMLineIndex: msg.Candidate->SDPMLineIndex.reset(); break;
      case Field::CandUfrag: msg.Candidate->UsernameFragment.reset(); break;
      default: break;
    }
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool fail(bj::error_code& ec) {
    ec = bj::error::syntax;  // any error ends the parse; its text never leaves
    return false;
  }

  // The parser's own conversion may be off by an ulp; the text is read
  // again, correctly rounded. A number too large for a double is out of
  // range (the parser made it infinite); one too small is 0.
  bool readDouble(const std::string& text, double parsed, double& into, bj::error_code& ec) {
    if (!std::isfinite(parsed)) return fail(ec);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = std::signbit(parsed) ? -0.0 : 0.0;
    else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) d = parsed;
    into = d;
    return true;
  }

  bool setDescType(std::string_view v, bj::error_code& ec) {
    std::string lower(v);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "offer" && lower != "pranswer" && lower != "answer" && lower != "rollback")
      return fail(ec);
    msg.SDP->Type = std::move(lower);
    return true;
  }

  bool started_ = false;
  std::vector<Level> levels_;
  Field pending_ = Field::Unknown;  // the field of the member being read
  size_t skip_ = 0;                 // nesting inside an unrecognised member's value
  std::string buf_;
  std::string num_;  // the text of a number that came in parts
};

}  // namespace

std::optional<SignalMsg> decodeSignalMsg(std::string_view payload) {
  bj::parse_options opt;
  // The parser keeps its own stack, so deep nesting of ignored members costs
  // memory, not call depth.
  opt.max_depth = 10000;
  bj::basic_parser<Handler> p(opt);
  bj::error_code ec;
  size_t n = p.write_some(false, payload.data(), payload.size(), ec);
  if (ec || n != payload.size() || !p.done()) return std::nullopt;
  return std::move(p.handler().msg);
}

}  // namespace farlook
