#include "host/app/options.h"

#include <algorithm>
#include <array>

#include "common/text/unicode.h"

#ifndef FARLOOK_DEFAULT_SERVER
#error "FARLOOK_DEFAULT_SERVER must be set by the build"
#endif

namespace farlook::host {
namespace {

enum class Kind { Text, Int, Bool };

struct Flag {
  std::string_view Name;
  Kind Type;
  std::string_view Help;
};

// Alphabetical, the order of the usage listing.
constexpr std::array<Flag, 8> kFlags{{
    {"confirm", Kind::Bool, "Ask the person at the desktop to allow each new controller"},
    {"fps", Kind::Int, "Target FPS"},
    {"id", Kind::Text, "Custom Device ID"},
    {"max-file-size", Kind::Int, "Largest file a controller may send, in bytes"},
    {"max-width", Kind::Int, "Max capture width"},
    {"pin", Kind::Text, "Custom PIN"},
    {"quality", Kind::Int, "JPEG quality (20-95)"},
    {"server", Kind::Text, "Signaling WebSocket URL"},
}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

template <typename O>
auto& textField(O& o, std::string_view name) {
  if (name == "server") return o.Server;
  if (name == "id") return o.ID;
  return o.PIN;
}

template <typename O>
auto& intField(O& o, std::string_view name) {
  if (name == "fps") return o.FPS;
  if (name == "quality") return o.Quality;
  if (name == "max-file-size") return o.MaxFileSize;
  return o.MaxWidth;
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// "_" only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned part; a range error is reported as soon as the value
// overflows, before any later character is looked at.
IntError parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return IntError::Syntax;
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else {
      base = 8;
      digits = s.substr(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return IntError::Syntax;
    }
    if (d >= base) return IntError::Syntax;
    if (n >= cutoff) return IntError::Range;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return IntError::Range;
    n = n1;
  }
  if (underscores && !underscoreOK(s)) return IntError::Syntax;
  out = n;
  return IntError::None;
}

std::string formatError(std::string_view program, const std::string& message) {
  return message + "\n" + usage(program);
}

}  // namespace

Options defaultOptions() {
  Options o;
  o.Server = FARLOOK_DEFAULT_SERVER;
  return o;
}

IntError parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return IntError::Syntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  IntError err = parseUnsigned(s, un);
  if (err != IntError::None) return err;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return IntError::Range;
  if (neg && un > cutoff) return IntError::Range;
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return IntError::None;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hexDigits = [&](char32_t v, int count) {
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = unicode::decodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      hexDigits(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += n;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (unicode::isPrint(cp)) {
      unicode::appendUTF8(out, cp);
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            hexDigits(cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            hexDigits(cp, 4);
          } else {
            out += "\\U";
            hexDigits(cp, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string usage(std::string_view program) {
  const Options defaults = defaultOptions();
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Flag& f : kFlags) {
    out.append("  -").append(f.Name);
    if (f.Type != Kind::Bool) out.append(f.Type == Kind::Int ? " int" : " string");
    out.append("\n    \t").append(f.Help);
    if (f.Type == Kind::Bool) {
      // false, the default, goes unsaid
    } else if (f.Type == Kind::Text) {
      const std::string& def = textField(defaults, f.Name);
      if (!def.empty()) out.append(" (default ").append(quote(def)).append(")");
    } else {
      int64_t def = intField(defaults, f.Name);
      if (def != 0) out.append(" (default ").append(std::to_string(def)).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

ParseResult parseOptions(std::string_view program, std::span<const std::string> args) {
  ParseResult result;
  result.Values = defaultOptions();
  auto fail = [&](const std::string& message) {
    result.Result = ParseResult::Outcome::Error;
    result.Stderr = formatError(program, message);
    result.ExitStatus = 2;
    return result;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-option or a lone dash
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (flag != nullptr && flag->Type == Kind::Bool) {
      // A switch takes no following argument: only -confirm=VALUE sets it off.
      bool on = true;
      if (hasValue) {
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
        static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
        if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
          on = true;
        } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
          on = false;
        } else {
          return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
        }
      }
      result.Values.Confirm = on;
      continue;
    }
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.Result = ParseResult::Outcome::Help;
        result.Stderr = usage(program);
        result.ExitStatus = 0;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (flag->Type == Kind::Text) {
      textField(result.Values, flag->Name) = std::string(value);
      continue;
    }
    int64_t v = 0;
    switch (parseInt(value, v)) {
      case IntError::None:
        intField(result.Values, flag->Name) = v;
        break;
      case IntError::Syntax:
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": parse error");
      case IntError::Range:
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": value out of range");
    }
  }
  return result;
}

}  // namespace farlook::host
