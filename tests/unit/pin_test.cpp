// formatID, hashPin and the Unicode helpers under them. The digests were
// computed with coreutils: printf '<upper-cased id>:<trimmed pin>' | sha256sum
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/pin.h"
#include "common/text/unicode.h"

namespace farlook {
namespace {

struct FormatCase {
  std::string In;
  std::string Out;
};

TEST(FormatID, GroupsOfThreeBytes) {
  const FormatCase cases[] = {
      {"", ""},
      {"1", "1"},
      {"12", "12"},
      {"123", "123"},
      {"1234", "123-4"},
      {"12345", "123-45"},
      {"123456", "123-456"},
      {"123456789", "123-456-789"},
      {"1234567890", "123-456-789-0"},
      {"ABCDEFGHIJK", "ABC-DEF-GHI-JK"},
      {"12-45", "12--45"},
      // Bytes are counted, so a two-byte character may be split.
      {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3-\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatID(c.In), c.Out) << c.In;
}

struct HashCase {
  std::string ID;
  std::string PIN;
  std::string Digest;
};

TEST(HashPin, KnownDigests) {
  const HashCase cases[] = {
      {"123456789", "123456", "18eceb906d1d21d2244d7ad0286646454ec560071d237d2ceda9302e7e9fe955"},
      // ID upper-cased with its dash kept; PIN trimmed of ASCII white space.
      {"abc-def", " \t42\n\r\v\f", "cfae37c820c3f4127f95ce0e7ef4ea6e7a90948b22575e574247631a33fa07b3"},
      {"ABC-DEF", "42", "cfae37c820c3f4127f95ce0e7ef4ea6e7a90948b22575e574247631a33fa07b3"},
      // Simple mapping only: sharp s has no one-character upper case.
      {"stra\u00dfe", "1", "953187a166dfd7f5d4283b756918288ebd16ab12535be981a08c4fcacf074a68"},
      // dz digraph, sigma and final sigma: "\u01c4X-\u03a3\u03a3"
      {"\u01c6x-\u03c3\u03c2", "pin", "a5f3664cb6d833311b8f896b57ec5d4fcab988aeb76cc4b5dfe49fac1b9265d6"},
      {"", "", "e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67"},
      // Ideographic space and no-break space are White_Space; inner blank stays.
      {"id", "\u3000a b\u00a0", "6136a6b48f296186545132fb26cffdc6b6b0c92ebf3cf2ba7171ba1e0211e5c1"},
      {"ID", "\u2029\u0085a b\u202f\u205f\u1680", "6136a6b48f296186545132fb26cffdc6b6b0c92ebf3cf2ba7171ba1e0211e5c1"},
      // Deseret (four bytes) and p with stroke; zero width space is not White_Space.
      {"\U00010428\u1d7d", "\u200b7\u200b", "71d91798e854422e0c89a971cc882295fe35ac2fe48b5b22cafef99a741b1f61"},
      {"\u00ff", "1", "13a1eaec799f226114e83d17c302ec8eeb722fd6ba488182ef36639c1ee12cf6"},
      // The PIN's case is kept.
      {"000000001", "abc", "274e042080baeb4bd18a86dd3e56f9e8fa756c3bca72eabc38e7846e1cc568cc"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashPin(c.ID, c.PIN), c.Digest) << c.ID << ":" << c.PIN;
}

TEST(HashPin, AlwaysSixtyFourLowerHex) {
  for (const std::string& id : {std::string(), std::string("x"), std::string(1000, 'q')}) {
    std::string h = hashPin(id, "\xff\xfe");
    ASSERT_EQ(h.size(), 64u);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  }
  EXPECT_NE(hashPin("abc", "1"), hashPin("abc", "2"));
  EXPECT_NE(hashPin("abc", "a"), hashPin("abc", "A"));
}

TEST(UpperCase, SimpleMappings) {
  const FormatCase cases[] = {
      {"abc-xyz09", "ABC-XYZ09"},
      {"\u00b5", "\u039c"},                          // micro sign -> Greek capital mu
      {"\u00ff", "\u0178"},                          // y with diaeresis
      {"\u0131", "I"},                               // dotless i
      {"\u0130", "\u0130"},                          // capital I with dot stays
      {"\u01c5", "\u01c4"},                          // title-case digraph
      {"\u1e9e\u00df", "\u1e9e\u00df"},              // capital sharp s; small sharp s has no simple form
      {"\ufb00", "\ufb00"},                          // ff ligature: full mapping only
      {"\uab70", "\u13a0"},                          // Cherokee small a
      {"\U00010428", "\U00010400"},                  // Deseret, four bytes
      {"\U00010597", "\U00010570"},                  // Vithkuqi (Unicode 14)
      {"\u0101\u0103\u0100", "\u0100\u0102\u0100"},  // alternating pairs
      {"\u10d0", "\u1c90"},                          // Georgian Mkhedruli -> Mtavruli
  };
  for (const auto& c : cases) EXPECT_EQ(upperCase(c.In), c.Out) << c.In;
}

TEST(UpperCase, MalformedBytesBecomeReplacementOneByOne) {
  EXPECT_EQ(upperCase("a\xff"
                      "b"),
            "A\uFFFDB");
  EXPECT_EQ(upperCase("\xE2\x82"), "\uFFFD\uFFFD");            // cut sequence
  EXPECT_EQ(upperCase("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(upperCase("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  const FormatCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  1 2  ", "1 2"},
      {"\u00a0\u2000\u200a\u2028\u30001\u3000", "1"},
      {"\u200b1\u200b", "\u200b1\u200b"},  // zero width space
      {"\u180e1", "\u180e1"},              // Mongolian vowel separator left White_Space in 6.3
      {"\xff 1 \xff", "\xff 1 \xff"},      // malformed bytes are not space
      {" \xE2\xC2\x85", "\xE2"},           // a stray lead byte before NEL
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trimSpace(c.In)), c.Out) << c.In;
}

// Compares the generated tables with the Unicode Character Database where the
// Debian package unicode-data has installed it.
TEST(UnicodeTables, MatchUnicodeData) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt");
  if (!data) GTEST_SKIP() << "unicode-data is not installed";
  std::string line;
  size_t checked = 0;
  char32_t next = 0;  // code points before this one that were not listed
  std::string rangeFirst;
  auto expectUnlisted = [&](char32_t upTo) {
    for (; next < upTo; ++next) {
      ASSERT_EQ(unicode::toUpper(next), next) << std::hex << static_cast<uint32_t>(next);
      ASSERT_FALSE(unicode::isPrint(next)) << std::hex << static_cast<uint32_t>(next);
    }
  };
  while (std::getline(data, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ';')) f.push_back(part);
    while (f.size() < 15) f.emplace_back();
    char32_t cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    bool printable = std::string("LMNPS").find(f[2][0]) != std::string::npos || cp == 0x20;
    if (f[1].ends_with(", First>")) {
      expectUnlisted(cp);
      rangeFirst = f[0];
      continue;
    }
    char32_t lo = cp;
    if (f[1].ends_with(", Last>")) {
      lo = static_cast<char32_t>(std::stoul(rangeFirst, nullptr, 16));
    } else {
      expectUnlisted(cp);
    }
    char32_t upper = f[12].empty() ? cp : static_cast<char32_t>(std::stoul(f[12], nullptr, 16));
    for (char32_t c = lo; c <= cp; ++c) {
      ASSERT_EQ(unicode::toUpper(c), c == cp ? upper : c) << std::hex << static_cast<uint32_t>(c);
      ASSERT_EQ(unicode::isPrint(c), printable) << std::hex << static_cast<uint32_t>(c);
      ++checked;
    }
    next = cp + 1;
  }
  expectUnlisted(0x110000);
  EXPECT_GT(checked, 100000u);
}

TEST(UnicodeTables, WhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(unicode::isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,    0xA1,
                             0x180E, 0x1FFF, 0x200B, 0x202E, 0x2060, 0xFEFF, 0x3001, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(unicode::isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace farlook
