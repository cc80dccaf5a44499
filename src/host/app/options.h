#pragma once
// The command-line options of farlook-host, parsed by hand so that the
// syntax, the messages and the usage listing are exactly the documented ones:
// the six of the plain host, and -confirm, a switch of our own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace farlook::host {

struct Options {
  std::string Server;
  std::string ID;
  std::string PIN;
  int64_t FPS = 15;
  int64_t Quality = 62;
  int64_t MaxWidth = 1280;
  // Files from controllers above this many bytes are refused (ours).
  int64_t MaxFileSize = int64_t{2} << 30;
  // Each new controller waits until the person at the desktop allows it.
  bool Confirm = false;
};

// The defaults; Server is the build's FARLOOK_DEFAULT_SERVER.
Options defaultOptions();

struct ParseResult {
  enum class Outcome { Run, Help, Error };
  Outcome Result = Outcome::Run;
  Options Values;      // meaningful for Run only
  std::string Stderr;  // what to print on standard error before leaving
  int ExitStatus = 0;  // 0 after a help request, 2 after an error
};

// args are the arguments after the program's name; program is the name as
// invoked, for the first line of the usage listing.
ParseResult parseOptions(std::string_view program, std::span<const std::string> args);

// "Usage of <program>:" and one entry per option, each line ended by "\n".
std::string usage(std::string_view program);

// A signed 64-bit integer in decimal, or after "0x", "0o" (or a leading 0)
// or "0b" in base 16, 8 or 2, with an optional sign and "_" between digits.
enum class IntError { None, Syntax, Range };
IntError parseInt(std::string_view s, int64_t& out);

// s in double quotes with Go-style escapes: \a \b \f \n \r \t \v, \xNN for
// other control bytes and for bytes that are not well-formed UTF-8,
// \uNNNN or \UNNNNNNNN for characters that are not printable.
std::string quote(std::string_view s);

}  // namespace farlook::host
