// The log: one line per call, whatever the text holds. Text from the server
// or a controller (a session id, an error's reason) must not be able to
// write a line of its own or send the terminal a control sequence.
#include "common/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace farlook::log {
namespace {

std::string logged(const std::string& text) {
  ::testing::internal::CaptureStderr();
  line(text);
  return ::testing::internal::GetCapturedStderr();
}

TEST(Log, ControlCharactersAreEscapedSoATextIsAlwaysOneLine) {
  struct Case {
    std::string Text;
    std::string Written;
  };
  const Case cases[] = {
      {"Controller left (abc)", "Controller left (abc)"},
      // A forged second line, with its own date, stays inside the first.
      {"Controller left (x)\n2026/01/01 00:00:00 Online as 999-999-999",
       "Controller left (x)\\n2026/01/01 00:00:00 Online as 999-999-999"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      // C1 controls (NEL, CSI) and the Unicode line separators, as UTF-8.
      {"nel\xc2\x85"
       "csi\xc2\x9b",
       "nel\\u0085csi\\u009b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      // Printable text, other UTF-8 and a lone backslash pass unchanged.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6 \\n", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6 \\n"},
      // Bytes that are not UTF-8 are not controls and are left as they are.
      {"\xc2", "\xc2"},
      {"\xe2\x80", "\xe2\x80"},
  };
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    const std::string out = logged(c.Text);
    ASSERT_GE(out.size(), 21u) << c.Written;
    EXPECT_TRUE(std::regex_search(out, prefix)) << out;
    EXPECT_EQ(out.substr(20), c.Written + "\n") << c.Written;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.Written;
  }
}

}  // namespace
}  // namespace farlook::log
