#include "common/json/signal_msg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "common/json/json_escape.h"
#include "common/text/text.h"
#include "common/text/unicode.h"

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
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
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
  if (s)
    json::appendString(out, *s);
  else
    out += "null";
}

void appendEvent(std::string& out, const InputEvent& e) {
  bool first = true;
  out += '{';
  appendKey(out, "kind", first);
  json::appendString(out, e.Kind);
  auto num = [&](const char* k, double v) {
    if (v != 0) {
      appendKey(out, k, first);
      appendDouble(out, v);
    }
  };
  auto integer = [&](const char* k, int64_t v) {
    if (v != 0) {
      appendKey(out, k, first);
      appendInt(out, v);
    }
  };
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) {
      appendKey(out, k, first);
      json::appendString(out, v);
    }
  };
  auto flag = [&](const char* k, bool v) {
    if (v) {
      appendKey(out, k, first);
      out += "true";
    }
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
    if (c.SDPMLineIndex)
      appendInt(out, *c.SDPMLineIndex);
    else
      out += "null";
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
// A reader of its own rather than a library's parser, for three reasons: a
// DOM object folds exact duplicate names into the first one's place, which
// would lose the document order that "the last case-insensitive match wins"
// depends on; strings with invalid UTF-8 or a lone surrogate escape (which a
// browser's JSON.stringify writes for a cut pair) must read with U+FFFD in
// their place instead of failing the message; and nesting of ignored members
// must cost memory only, never call depth. The reader is a loop with a stack
// of open brackets; it hands events to the Handler below, which fills the
// envelope.

namespace {

enum class Field {
  Unknown,
  // envelope
  Type,
  SessionID,
  SDP,
  Candidate,
  Event,
  T,
  Viewers,
  // beside the envelope: kept whole as json::Value
  ControlText,
  ControlOptions,
  ControlName,
  ControlSize,
  ControlSHA256,
  ControlReason,
  IceServers,
  // session description
  DescType,
  DescSDP,
  // ICE candidate
  CandCandidate,
  CandMid,
  CandMLineIndex,
  CandUfrag,
  // input event
  Kind,
  X,
  Y,
  Button,
  DX,
  DY,
  Key,
  Code,
  Text,
  Ctrl,
  Alt,
  Shift,
  Meta,
};

enum class Level { Envelope, Desc, Cand, Event };

struct Name {
  const char* folded;  // the key, lower case
  Field field;
};

constexpr Name envelopeNames[] = {
    {"type", Field::Type},
    {"sessionid", Field::SessionID},
    {"sdp", Field::SDP},
    {"candidate", Field::Candidate},
    {"event", Field::Event},
    {"t", Field::T},
    {"viewers", Field::Viewers},
    {"text", Field::ControlText},
    {"options", Field::ControlOptions},
    {"name", Field::ControlName},
    {"size", Field::ControlSize},
    {"sha256", Field::ControlSHA256},
    {"reason", Field::ControlReason},
    {"iceservers", Field::IceServers},
};

bool isControlMember(Field f) {
  return f == Field::ControlText || f == Field::ControlOptions || f == Field::ControlName || f == Field::ControlSize ||
         f == Field::ControlSHA256 || f == Field::ControlReason || f == Field::IceServers;
}
constexpr Name descNames[] = {{"type", Field::DescType}, {"sdp", Field::DescSDP}};
constexpr Name candNames[] = {
    {"candidate", Field::CandCandidate},
    {"sdpmid", Field::CandMid},
    {"sdpmlineindex", Field::CandMLineIndex},
    {"usernamefragment", Field::CandUfrag},
};
constexpr Name eventNames[] = {
    {"kind", Field::Kind}, {"x", Field::X},       {"y", Field::Y},     {"button", Field::Button},
    {"dx", Field::DX},     {"dy", Field::DY},     {"key", Field::Key}, {"code", Field::Code},
    {"text", Field::Text}, {"ctrl", Field::Ctrl}, {"alt", Field::Alt}, {"shift", Field::Shift},
    {"meta", Field::Meta},
};

template <size_t N>
Field lookup(const Name (&names)[N], std::string_view key) {
  std::string f = json::foldName(key);
  for (const Name& n : names)
    if (f == n.folded) return n.field;
  return Field::Unknown;
}

// Builds one json::Value from the reader's events, without recursion.
class ValueBuilder {
 public:
  using Kind = json::Value::Kind;

  void begin(Kind kind) {
    if (deep_ > 0 || open_.size() >= json::Value::kMaxDepth) {
      ++deep_;
      return;
    }
    open_.push_back(Open{});
    open_.back().value.kind = kind;
  }

  void end() {
    if (deep_ > 0) {
      if (--deep_ == 0) {
        json::Value v;
        v.kind = Kind::Deep;
        add(std::move(v));
      }
      return;
    }
    json::Value v = std::move(open_.back().value);
    open_.pop_back();
    add(std::move(v));
  }

  void key(std::string_view k) {
    if (deep_ == 0 && !open_.empty()) open_.back().key.assign(k);
  }

  void scalar(json::Value v) {
    if (deep_ == 0) add(std::move(v));
  }

  bool wantsText() const { return deep_ == 0; }
  bool done() const { return result_.has_value(); }
  json::Value take() { return std::move(*result_); }

 private:
  struct Open {
    json::Value value;
    std::string key;  // the name of the member whose value comes next
  };

  void add(json::Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return;
    }
    Open& top = open_.back();
    if (top.value.kind == Kind::Object)
      top.value.members.push_back(json::Member{std::move(top.key), std::move(v)});
    else
      top.value.items.push_back(std::move(v));
  }

  std::vector<Open> open_;
  size_t deep_ = 0;  // nesting beyond kMaxDepth, read but not kept
  std::optional<json::Value> result_;
};

json::Value scalarValue(json::Value::Kind kind) {
  json::Value v;
  v.kind = kind;
  return v;
}

// Fills the envelope from the reader's events; false refuses the payload.
class Handler {
 public:
  SignalMsg msg;

  bool objectBegin() {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (capture_) {
      capture_->begin(json::Value::Kind::Object);
      return true;
    }
    if (!started_) {
      started_ = true;
      levels_.push_back(Level::Envelope);
      return true;
    }
    // A record named again fills the one already read: its later members win
    // member by member, like every other repeated name.
    switch (pending_) {
      case Field::Unknown:
        skip_ = 1;
        return true;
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
      case Field::ControlText:
      case Field::ControlOptions:
      case Field::ControlName:
      case Field::ControlSize:
      case Field::ControlSHA256:
      case Field::ControlReason:
      case Field::IceServers:
        capture_.emplace();
        capture_->begin(json::Value::Kind::Object);
        return true;
      default:
        return false;
    }
  }

  void objectEnd() {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (capture_) {
      captureEnd();
      return;
    }
    levels_.pop_back();
  }

  bool arrayBegin() {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (capture_) {
      capture_->begin(json::Value::Kind::Array);
      return true;
    }
    if (started_ && isControlMember(pending_)) {
      capture_.emplace();
      capture_->begin(json::Value::Kind::Array);
      return true;
    }
    if (!started_ || pending_ != Field::Unknown) return false;
    skip_ = 1;
    return true;
  }

  void arrayEnd() {
    if (capture_) {
      captureEnd();
      return;
    }
    --skip_;
  }

  // Whether the next string's text is looked at; skipped values need none.
  bool wantsText() const { return skip_ == 0 && (!capture_ || capture_->wantsText()); }

  void key(std::string_view k) {
    if (skip_ > 0) return;
    if (capture_) {
      capture_->key(k);
      return;
    }
    switch (levels_.back()) {
      case Level::Envelope:
        pending_ = lookup(envelopeNames, k);
        break;
      case Level::Desc:
        pending_ = lookup(descNames, k);
        break;
      case Level::Cand:
        pending_ = lookup(candNames, k);
        break;
      case Level::Event:
        pending_ = lookup(eventNames, k);
        break;
    }
  }

  bool string(std::string v) {
    if (skip_ > 0) return true;
    if (!started_) return false;
    if (inControl()) {
      json::Value value = scalarValue(json::Value::Kind::String);
      value.text = std::move(v);
      return controlScalar(std::move(value));
    }
    switch (pending_) {
      case Field::Unknown:
        return true;
      case Field::Type:
        msg.Type = std::move(v);
        return true;
      case Field::SessionID:
        msg.SessionID = std::move(v);
        return true;
      case Field::DescType:
        return setDescType(v);
      case Field::DescSDP:
        msg.SDP->SDP = std::move(v);
        return true;
      case Field::CandCandidate:
        msg.Candidate->Candidate = std::move(v);
        return true;
      case Field::CandMid:
        msg.Candidate->SDPMid = std::move(v);
        return true;
      case Field::CandUfrag:
        msg.Candidate->UsernameFragment = std::move(v);
        return true;
      case Field::Kind:
        msg.Event->Kind = std::move(v);
        return true;
      case Field::Key:
        msg.Event->Key = std::move(v);
        return true;
      case Field::Code:
        msg.Event->Code = std::move(v);
        return true;
      case Field::Text:
        msg.Event->Text = std::move(v);
        return true;
      default:
        return false;
    }
  }

  bool int64(int64_t v) {
    if (skip_ > 0) return true;
    if (!started_) return false;
    if (inControl()) {
      json::Value value = scalarValue(json::Value::Kind::Integer);
      value.integer = v;
      return controlScalar(std::move(value));
    }
    switch (pending_) {
      case Field::Unknown:
        return true;
      case Field::T:
        msg.T = v;
        return true;
      case Field::Viewers:
        msg.Viewers = v;
        return true;
      case Field::CandMLineIndex:
        if (v < 0 || v > 65535) return false;
        msg.Candidate->SDPMLineIndex = static_cast<uint16_t>(v);
        return true;
      case Field::X:
        msg.Event->X = static_cast<double>(v);
        return true;
      case Field::Y:
        msg.Event->Y = static_cast<double>(v);
        return true;
      case Field::Button:
        msg.Event->Button = v;
        return true;
      case Field::DX:
        msg.Event->DX = v;
        return true;
      case Field::DY:
        msg.Event->DY = v;
        return true;
      default:
        return false;
    }
  }

  // An integer beyond the int64 range, or a number with a fraction or an
  // exponent: only x and y take it. v is infinite when out of double range.
  bool number(double v) {
    if (skip_ > 0) return true;
    if (!started_) return false;
    if (inControl()) {
      json::Value value = scalarValue(json::Value::Kind::Number);
      value.number = v;
      return controlScalar(std::move(value));
    }
    switch (pending_) {
      case Field::Unknown:
        return true;
      case Field::X:
        return setDouble(v, msg.Event->X);
      case Field::Y:
        return setDouble(v, msg.Event->Y);
      // Integer fields take no fraction and no exponent, even "1.0" or "1e2".
      default:
        return false;
    }
  }

  bool boolean(bool v) {
    if (skip_ > 0) return true;
    if (!started_) return false;
    if (inControl()) {
      json::Value value = scalarValue(json::Value::Kind::Boolean);
      value.flag = v;
      return controlScalar(std::move(value));
    }
    switch (pending_) {
      case Field::Unknown:
        return true;
      case Field::Ctrl:
        msg.Event->Ctrl = v;
        return true;
      case Field::Alt:
        msg.Event->Alt = v;
        return true;
      case Field::Shift:
        msg.Event->Shift = v;
        return true;
      case Field::Meta:
        msg.Event->Meta = v;
        return true;
      default:
        return false;
    }
  }

  void null() {
    if (skip_ > 0) return;
    if (!started_) {
      // The literal null as the whole payload: an empty envelope.
      started_ = true;
      return;
    }
    if (capture_) {
      capture_->scalar(json::Value{});
      return;
    }
    // null empties a record or an optional member and leaves any other field
    // as it was.
    switch (pending_) {
      case Field::SDP:
        msg.SDP.reset();
        break;
      case Field::Candidate:
        msg.Candidate.reset();
        break;
      case Field::Event:
        msg.Event.reset();
        break;
      case Field::CandMid:
        msg.Candidate->SDPMid.reset();
        break;
      case Field::CandMLineIndex:
        msg.Candidate->SDPMLineIndex.reset();
        break;
      case Field::CandUfrag:
        msg.Candidate->UsernameFragment.reset();
        break;
      default:
        if (isControlMember(pending_)) slot().reset();
        break;
    }
  }

 private:
  bool inControl() const { return capture_ || isControlMember(pending_); }

  // A scalar of a control member: into the value being captured, or the
  // member's whole value.
  bool controlScalar(json::Value v) {
    if (capture_)
      capture_->scalar(std::move(v));
    else
      slot() = std::move(v);
    return true;
  }

  void captureEnd() {
    capture_->end();
    if (!capture_->done()) return;
    slot() = capture_->take();
    capture_.reset();
  }

  // Where the control member being read is kept.
  std::optional<json::Value>& slot() {
    switch (pending_) {
      case Field::ControlText:
        return msg.Text;
      case Field::ControlOptions:
        return msg.Options;
      case Field::ControlName:
        return msg.Name;
      case Field::ControlSize:
        return msg.Size;
      case Field::ControlSHA256:
        return msg.SHA256;
      case Field::IceServers:
        return msg.IceServerList;
      default:
        return msg.Reason;
    }
  }

  static bool setDouble(double v, double& into) {
    if (!std::isfinite(v)) return false;
    into = v;
    return true;
  }

  bool setDescType(std::string_view v) {
    std::string lower = asciiLower(v);
    if (lower != "offer" && lower != "pranswer" && lower != "answer" && lower != "rollback") return false;
    msg.SDP->Type = std::move(lower);
    return true;
  }

  bool started_ = false;
  std::vector<Level> levels_;
  Field pending_ = Field::Unknown;       // the field of the member being read
  size_t skip_ = 0;                      // nesting inside an unrecognised member's value
  std::optional<ValueBuilder> capture_;  // a control member's object or array being read
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One RFC 8259 document, read without recursion.
class Reader {
 public:
  Reader(std::string_view s, Handler& h) : s_(s), h_(h) {}

  bool document() {
    skipBlanks();
    if (!value()) return false;
    skipBlanks();
    return i_ == s_.size();
  }

 private:
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A whole value, nested ones included, with open brackets on open_.
  bool value() {
    for (;;) {
      // A value starts here.
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{') {
        ++i_;
        if (!h_.objectBegin()) return false;
        open_.push_back('{');
        skipBlanks();
        if (!take('}')) {
          if (!member()) return false;
          continue;
        }
        open_.pop_back();
        h_.objectEnd();
      } else if (c == '[') {
        ++i_;
        if (!h_.arrayBegin()) return false;
        open_.push_back('[');
        skipBlanks();
        if (!take(']')) continue;
        open_.pop_back();
        h_.arrayEnd();
      } else if (c == '"') {
        std::string text;
        if (!string(text, h_.wantsText()) || !h_.string(std::move(text))) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (s_.substr(i_, 4) == "true") {
        i_ += 4;
        if (!h_.boolean(true)) return false;
      } else if (s_.substr(i_, 5) == "false") {
        i_ += 5;
        if (!h_.boolean(false)) return false;
      } else if (s_.substr(i_, 4) == "null") {
        i_ += 4;
        h_.null();
      } else {
        return false;
      }
      // After a value: close what ends here, or go on with the next one.
      for (;;) {
        if (open_.empty()) return true;
        skipBlanks();
        if (take(',')) {
          skipBlanks();
          if (open_.back() == '{' && !member()) return false;
          break;
        }
        const char close = open_.back() == '{' ? '}' : ']';
        if (!take(close)) return false;
        open_.pop_back();
        if (close == '}')
          h_.objectEnd();
        else
          h_.arrayEnd();
      }
    }
  }

  // A member's name and colon; its value follows.
  bool member() {
    std::string name;
    if (!take('"') || !stringBody(name, h_.wantsText())) return false;
    skipBlanks();
    if (!take(':')) return false;
    skipBlanks();
    h_.key(name);
    return true;
  }

  bool string(std::string& out, bool keep) {
    ++i_;  // the opening quotation mark
    return stringBody(out, keep);
  }

  // The rest of a string after its opening quotation mark. A byte that does
  // not start well-formed UTF-8 reads as one U+FFFD, as does an escaped
  // surrogate that is not part of a pair.
  bool stringBody(std::string& out, bool keep) {
    for (;;) {
      const size_t runStart = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (keep) out.append(s_.data() + runStart, i_ - runStart);
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c >= 0x80) {
        char32_t cp = 0;
        const size_t n = unicode::decodeUTF8(s_, i_, cp);
        if (keep) {
          if (n == 0)
            unicode::appendUTF8(out, unicode::kReplacement);
          else
            out.append(s_.data() + i_, n);
        }
        i_ += n == 0 ? 1 : n;
        continue;
      }
      // A backslash.
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          int u = hex4(i_);
          if (u < 0) return false;
          i_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            // Joined with a following escaped low surrogate; otherwise the
            // next escape stays for the next round.
            int low = i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? hex4(i_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i_ += 6;
            } else {
              cp = unicode::kReplacement;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = unicode::kReplacement;
          }
          if (keep) unicode::appendUTF8(out, cp);
          continue;
        }
        default:
          return false;
      }
      if (keep) out.push_back(plain);
    }
  }

  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = hexValue(s_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool number() {
    const size_t start = i_;
    take('-');
    if (take('0')) {
    } else if (i_ < s_.size() && isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (!take('+')) take('-');
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (integer) {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return h_.int64(v);
    }
    return h_.number(toDouble(text));
  }

  // Correctly rounded; beyond the double range infinite, below it zero.
  static double toDouble(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    const bool negative = !text.empty() && text[0] == '-';
    if (r.ec != std::errc::result_out_of_range) return d;
    const double inf = std::numeric_limits<double>::infinity();
    return overflows(text) ? (negative ? -inf : inf) : (negative ? -0.0 : 0.0);
  }

  // For a number out of double range: whether it is too large (not too
  // small), from the decimal exponent of its first significant digit.
  static bool overflows(std::string_view text) {
    int64_t intDigits = 0, digits = 0, first = -1;
    bool fraction = false;
    size_t k = 0;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      if (text[k] == '.') fraction = true;
      if (!isDigit(text[k])) continue;
      if (first < 0 && text[k] != '0') first = digits;
      ++digits;
      if (!fraction) ++intDigits;
    }
    if (first < 0) return false;  // zero is never out of range
    int64_t exp = 0;
    bool negExp = false;
    if (k < text.size()) {
      ++k;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) negExp = text[k++] == '-';
      for (; k < text.size(); ++k) exp = std::min<int64_t>(exp * 10 + (text[k] - '0'), 1'000'000'000);
    }
    return (intDigits - 1 - first) + (negExp ? -exp : exp) > 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  Handler& h_;
  std::vector<char> open_;  // the brackets not yet closed
};

}  // namespace

std::optional<SignalMsg> decodeSignalMsg(std::string_view payload) {
  Handler handler;
  Reader reader(payload, handler);
  if (!reader.document()) return std::nullopt;
  return std::move(handler.msg);
}

}  // namespace farlook
