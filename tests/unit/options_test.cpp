// The command-line options: syntax, integer bases and range, stop rules,
// help, the exact messages and statuses, and the usage listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/app/options.h"

namespace farlook::host {
namespace {

using Outcome = ParseResult::Outcome;

const std::string kListing =
    "  -confirm\n"
    "    \tAsk the person at the desktop to allow each new controller\n"
    "  -fps int\n"
    "    \tTarget FPS (default 15)\n"
    "  -id string\n"
    "    \tCustom Device ID\n"
    "  -max-file-size int\n"
    "    \tLargest file a controller may send, in bytes (default 2147483648)\n"
    "  -max-width int\n"
    "    \tMax capture width (default 1280)\n"
    "  -pin string\n"
    "    \tCustom PIN\n"
    "  -quality int\n"
    "    \tJPEG quality (20-95) (default 62)\n"
    "  -server string\n"
    "    \tSignaling WebSocket URL (default \"" FARLOOK_DEFAULT_SERVER "\")\n";

ParseResult parse(const std::vector<std::string>& args) { return parseOptions("prog", args); }

TEST(Usage, ExactListing) {
  EXPECT_EQ(usage("prog"), "Usage of prog:\n" + kListing);
  EXPECT_EQ(usage("/opt/farlook/bin/farlook-host"), "Usage of /opt/farlook/bin/farlook-host:\n" + kListing);
}

TEST(Usage, DefaultServerIsSecureWebSocketOnWs) {
  const std::string server = defaultOptions().Server;
  EXPECT_EQ(server, FARLOOK_DEFAULT_SERVER);
  EXPECT_EQ(server.rfind("wss://", 0), 0u) << server;
  EXPECT_TRUE(server.ends_with("/ws")) << server;
}

TEST(Options, NoArgumentsGiveDefaults) {
  ParseResult r = parse({});
  ASSERT_EQ(r.Result, Outcome::Run);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Values.Server, FARLOOK_DEFAULT_SERVER);
  EXPECT_EQ(r.Values.ID, "");
  EXPECT_EQ(r.Values.PIN, "");
  EXPECT_EQ(r.Values.FPS, 15);
  EXPECT_EQ(r.Values.Quality, 62);
  EXPECT_EQ(r.Values.MaxWidth, 1280);
}

// Arguments that parse; the fields not named keep their defaults.
struct GoodCase {
  std::vector<std::string> Args = {};
  int64_t FPS = 15;
  int64_t Quality = 62;
  int64_t MaxWidth = 1280;
  std::string ID = "";
  std::string PIN = "";
  std::optional<std::string> Server = std::nullopt;
  bool Confirm = false;
  int64_t MaxFileSize = int64_t{2} << 30;
};

TEST(Options, GoodValues) {
  const GoodCase cases[] = {
      {.Args = {"-fps", "30"}, .FPS = 30},
      {.Args = {"--fps", "30"}, .FPS = 30},
      {.Args = {"-fps=30"}, .FPS = 30},
      {.Args = {"--fps=30"}, .FPS = 30},
      {.Args = {"-fps", "0x10"}, .FPS = 16},
      {.Args = {"-fps", "0X1f"}, .FPS = 31},
      {.Args = {"-fps", "0xABCdef"}, .FPS = 0xABCDEF},
      {.Args = {"-fps", "0o17"}, .FPS = 15},
      {.Args = {"-fps", "0O17"}, .FPS = 15},
      {.Args = {"-fps", "017"}, .FPS = 15},
      {.Args = {"-fps", "0b101"}, .FPS = 5},
      {.Args = {"-fps", "0B11"}, .FPS = 3},
      {.Args = {"-fps", "0"}, .FPS = 0},
      {.Args = {"-fps", "00"}, .FPS = 0},
      {.Args = {"-fps", "-0"}, .FPS = 0},
      {.Args = {"-fps", "+7"}, .FPS = 7},
      {.Args = {"-fps", "-12"}, .FPS = -12},
      {.Args = {"-fps", "-0x10"}, .FPS = -16},
      {.Args = {"-fps", "+0b11"}, .FPS = 3},
      {.Args = {"-fps", "1_000"}, .FPS = 1000},
      {.Args = {"-fps", "0x_ff"}, .FPS = 255},
      {.Args = {"-fps", "0_7"}, .FPS = 7},
      {.Args = {"-fps", "-1_0"}, .FPS = -10},
      {.Args = {"-fps", "9223372036854775807"}, .FPS = INT64_MAX},
      {.Args = {"-fps", "-9223372036854775808"}, .FPS = INT64_MIN},
      {.Args = {"-fps", "0x7fffffffffffffff"}, .FPS = INT64_MAX},
      {.Args = {"-fps", "-0x8000000000000000"}, .FPS = INT64_MIN},
      {.Args = {"-fps", "0777777777777777777777"}, .FPS = INT64_MAX},
      // Not validated or clamped here.
      {.Args = {"-quality", "200", "-max-width", "0"}, .Quality = 200, .MaxWidth = 0},
      {.Args = {"-max-width=-5"}, .MaxWidth = -5},
      // The last of a repeated option wins.
      {.Args = {"-fps", "1", "--fps=2", "-fps", "3"}, .FPS = 3},
      {.Args = {"-id", "a", "-id", "b"}, .ID = "b"},
      {.Args = {"-id", "abc-def", "-pin", " 12 "}, .ID = "abc-def", .PIN = " 12 "},
      {.Args = {"-server", "ws://127.0.0.1:1/ws"}, .Server = "ws://127.0.0.1:1/ws"},
      // Only the first "=" splits.
      {.Args = {"-server=wss://h/ws?a=b"}, .Server = "wss://h/ws?a=b"},
      {.Args = {"-pin=="}, .PIN = "="},
      {.Args = {"-id="}, .ID = ""},
      // The next argument is the value, whatever it looks like.
      {.Args = {"-id", "-pin"}, .ID = "-pin"},
      {.Args = {"-pin", "--"}, .PIN = "--"},
      {.Args = {"-id", ""}, .ID = ""},
      // Parsing stops at the first non-option, a lone dash, an empty
      // argument, or after "--"; the rest is ignored.
      {.Args = {"-fps", "5", "file", "-fps", "6"}, .FPS = 5},
      {.Args = {"file", "-bogus", "-h"}},
      {.Args = {"-", "-fps", "6"}},
      {.Args = {"", "-fps", "6"}},
      {.Args = {"--", "-fps", "6"}},
      {.Args = {"-fps", "5", "--", "-bogus"}, .FPS = 5},
      {.Args = {"-fps", "5", "--", "--", "-fps", "7"}, .FPS = 5},
      // -confirm is a switch: it takes no following argument, only "=".
      {.Args = {"-confirm"}, .Confirm = true},
      {.Args = {"--confirm", "-fps", "5"}, .FPS = 5, .Confirm = true},
      {.Args = {"-confirm", "5"}, .Confirm = true},  // "5" is not an option: parsing stops
      {.Args = {"-confirm=true"}, .Confirm = true},
      {.Args = {"-confirm=1"}, .Confirm = true},
      {.Args = {"-confirm=T"}, .Confirm = true},
      {.Args = {"-confirm", "-confirm=false"}},
      {.Args = {"-confirm=0"}},
      {.Args = {"-confirm=F"}},
      {.Args = {"-max-file-size", "0x100000"}, .MaxFileSize = 1048576},
      {.Args = {"--max-file-size=-1"}, .MaxFileSize = -1},
  };
  for (const GoodCase& c : cases) {
    std::string label;
    for (const auto& a : c.Args) label += "[" + a + "]";
    ParseResult r = parse(c.Args);
    ASSERT_EQ(r.Result, Outcome::Run) << label << "\n" << r.Stderr;
    EXPECT_EQ(r.Stderr, "") << label;
    EXPECT_EQ(r.Values.FPS, c.FPS) << label;
    EXPECT_EQ(r.Values.Quality, c.Quality) << label;
    EXPECT_EQ(r.Values.MaxWidth, c.MaxWidth) << label;
    EXPECT_EQ(r.Values.ID, c.ID) << label;
    EXPECT_EQ(r.Values.PIN, c.PIN) << label;
    EXPECT_EQ(r.Values.Server, c.Server.value_or(FARLOOK_DEFAULT_SERVER)) << label;
    EXPECT_EQ(r.Values.Confirm, c.Confirm) << label;
    EXPECT_EQ(r.Values.MaxFileSize, c.MaxFileSize) << label;
  }
}

struct BadCase {
  std::vector<std::string> Args;
  std::string Message;  // the first line on standard error
};

TEST(Options, ErrorsPrintOneLineAndTheListingWithStatusTwo) {
  const BadCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-FPS", "1"}, "flag provided but not defined: -FPS"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-fps", "5", "-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-confirm=yes"}, "invalid boolean value \"yes\" for -confirm: parse error"},
      {{"-confirm="}, "invalid boolean value \"\" for -confirm: parse error"},
      {{"-id"}, "flag needs an argument: -id"},
      {{"-fps", "1", "--server"}, "flag needs an argument: -server"},
      {{"-fps", "x"}, "invalid value \"x\" for flag -fps: parse error"},
      {{"--quality=abc"}, "invalid value \"abc\" for flag -quality: parse error"},
      {{"-fps="}, "invalid value \"\" for flag -fps: parse error"},
      {{"-max-width", ""}, "invalid value \"\" for flag -max-width: parse error"},
      {{"-fps", "08"}, "invalid value \"08\" for flag -fps: parse error"},
      {{"-fps", "0x"}, "invalid value \"0x\" for flag -fps: parse error"},
      {{"-fps", "0b"}, "invalid value \"0b\" for flag -fps: parse error"},
      {{"-fps", "0b102"}, "invalid value \"0b102\" for flag -fps: parse error"},
      {{"-fps", "0o8"}, "invalid value \"0o8\" for flag -fps: parse error"},
      {{"-fps", "0xg"}, "invalid value \"0xg\" for flag -fps: parse error"},
      {{"-fps", "1.5"}, "invalid value \"1.5\" for flag -fps: parse error"},
      {{"-fps", "1e3"}, "invalid value \"1e3\" for flag -fps: parse error"},
      {{"-fps", " 1"}, "invalid value \" 1\" for flag -fps: parse error"},
      {{"-fps", "1 "}, "invalid value \"1 \" for flag -fps: parse error"},
      {{"-fps", "-"}, "invalid value \"-\" for flag -fps: parse error"},
      {{"-fps", "+"}, "invalid value \"+\" for flag -fps: parse error"},
      {{"-fps", "--1"}, "invalid value \"--1\" for flag -fps: parse error"},
      {{"-fps", "+-1"}, "invalid value \"+-1\" for flag -fps: parse error"},
      {{"-fps", "1_"}, "invalid value \"1_\" for flag -fps: parse error"},
      {{"-fps", "_1"}, "invalid value \"_1\" for flag -fps: parse error"},
      {{"-fps", "1__0"}, "invalid value \"1__0\" for flag -fps: parse error"},
      {{"-fps", "0x1_"}, "invalid value \"0x1_\" for flag -fps: parse error"},
      {{"-fps", "9223372036854775808x"}, "invalid value \"9223372036854775808x\" for flag -fps: parse error"},
      {{"-fps", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -fps: value out of range"},
      {{"-fps", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -fps: value out of range"},
      {{"-fps", "18446744073709551615"}, "invalid value \"18446744073709551615\" for flag -fps: value out of range"},
      {{"-fps", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -fps: value out of range"},
      {{"-fps", "0x8000000000000000"}, "invalid value \"0x8000000000000000\" for flag -fps: value out of range"},
      {{"-fps", "0b" + std::string(64, '1')},
       "invalid value \"0b" + std::string(64, '1') + "\" for flag -fps: value out of range"},
      // The overflow is noticed before the character that does not belong.
      {{"-fps", "99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -fps: value out of range"},
      // Values are quoted with escapes.
      {{"-quality", "\t\"\\\x01\x7f\xff\u00e9\u00a0"},
       "invalid value \"\\t\\\"\\\\\\x01\\x7f\\xff\u00e9\\u00a0\" for flag -quality: parse error"},
      {{"---fps", "1"}, "bad flag syntax: ---fps"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-fps", "1", "---"}, "bad flag syntax: ---"},
  };
  for (const BadCase& c : cases) {
    std::string label;
    for (const auto& a : c.Args) label += "[" + a + "]";
    ParseResult r = parse(c.Args);
    EXPECT_EQ(r.Result, Outcome::Error) << label;
    EXPECT_EQ(r.ExitStatus, 2) << label;
    EXPECT_EQ(r.Stderr, c.Message + "\nUsage of prog:\n" + kListing) << label;
  }
}

TEST(Options, HelpPrintsOnlyTheListingWithStatusZero) {
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-h=1"},
      {"-help=x"},
      {"-fps", "5", "-h"},
      {"-help", "-bogus"},
      {"-h", "-fps", "x"},
  };
  for (const auto& args : cases) {
    ParseResult r = parse(args);
    EXPECT_EQ(r.Result, Outcome::Help) << args[0];
    EXPECT_EQ(r.ExitStatus, 0) << args[0];
    EXPECT_EQ(r.Stderr, "Usage of prog:\n" + kListing) << args[0];
  }
}

struct QuoteCase {
  std::string In;
  std::string Out;
};

TEST(Quote, GoStyleEscapes) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\u0085\u00a0\u3000\u200b\u2028", "\"\\u0085\\u00a0\\u3000\\u200b\\u2028\""},
      {"\U000E0001\U0010FFFF", "\"\\U000e0001\\U0010ffff\""},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace farlook::host
