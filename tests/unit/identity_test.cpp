// The identity file in a temporary configuration folder (XDG_CONFIG_HOME):
// first start, reuse, damaged files, decoding rules, overrides, the exact
// bytes written and their permission bits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "host/app/identity.h"

namespace farlook::host {
namespace {

namespace fs = std::filesystem;

bool allDigits(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The layout written, spelled out: four lines, no final line feed.
std::string layout(const std::string& idJSON, const std::string& pinJSON) {
  return "{\n  \"id\": " + idJSON + ",\n  \"pin\": " + pinJSON + "\n}";
}

std::string jsonQuoted(const std::string& s) { return "\"" + s + "\""; }

unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_)
      ::setenv(name_, value_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "farlook-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    file_ = root_ / "Farlook" / "config.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  SavedEnv xdg_{"XDG_CONFIG_HOME"};
  SavedEnv home_{"HOME"};
  fs::path root_;
  fs::path file_;
};

TEST_F(IdentityTest, FirstStartGeneratesBothAndWritesTheFile) {
  ASSERT_FALSE(fs::exists(root_ / "Farlook"));
  Config c = loadOrCreateConfig("", "");
  EXPECT_TRUE(allDigits(c.ID, 9)) << c.ID;
  EXPECT_TRUE(allDigits(c.PIN, 6)) << c.PIN;
  EXPECT_EQ(readAll(file_), layout(jsonQuoted(c.ID), jsonQuoted(c.PIN)));
  EXPECT_EQ(mode(root_ / "Farlook"), 0700u);
  EXPECT_EQ(mode(file_), 0600u);
}

TEST_F(IdentityTest, LaterStartsReuseTheIdentity) {
  Config first = loadOrCreateConfig("", "");
  std::string bytes = readAll(file_);
  Config second = loadOrCreateConfig("", "");
  Config third = loadOrCreateConfig("", "");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.PIN, first.PIN);
  EXPECT_EQ(third.ID, first.ID);
  EXPECT_EQ(third.PIN, first.PIN);
  EXPECT_EQ(readAll(file_), bytes);
}

TEST_F(IdentityTest, MissingParentFoldersAreCreatedWithExactBitsWhateverTheUmask) {
  fs::path nested = root_ / "a" / "b";
  ::setenv("XDG_CONFIG_HOME", nested.c_str(), 1);
  mode_t old = ::umask(0277);
  Config c = loadOrCreateConfig("", "");
  ::umask(old);
  fs::path file = nested / "Farlook" / "config.json";
  EXPECT_EQ(readAll(file), layout(jsonQuoted(c.ID), jsonQuoted(c.PIN)));
  EXPECT_EQ(mode(root_ / "a"), 0700u);
  EXPECT_EQ(mode(nested), 0700u);
  EXPECT_EQ(mode(nested / "Farlook"), 0700u);
  EXPECT_EQ(mode(file), 0600u);
}

TEST_F(IdentityTest, AnExistingFileIsNarrowedToOwnerReadWrite) {
  writeAll(file_, R"({"id":"123","pin":"456"})");
  fs::permissions(file_, fs::perms(0644));
  Config c = loadOrCreateConfig("", "");
  EXPECT_EQ(c.ID, "123");
  EXPECT_EQ(mode(file_), 0600u);
}

// What a start takes from a given file; nullopt means "generated".
struct FileCase {
  std::string Content;
  std::optional<std::string> ID;
  std::optional<std::string> PIN;
};

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST_F(IdentityTest, DecodingRules) {
  const std::optional<std::string> gen;
  const FileCase cases[] = {
      {R"({"id":"111","pin":"22"})", "111", "22"},
      {" \n\t\r{ \"id\" : \"111\" ,\n \"pin\" : \"22\" }\r\n ", "111", "22"},
      // Damaged: empty, truncated, or followed by more text.
      {"", gen, gen},
      {"   ", gen, gen},
      {"{", gen, gen},
      {R"({"id":"111","pin":"22")", gen, gen},
      {R"({"id":"111","pin":"2)", gen, gen},
      {R"({"id":"111","pin":"22"} x)", gen, gen},
      {R"({"id":"111","pin":"22"}{})", gen, gen},
      {R"({"id":"111","pin":"22"}})", gen, gen},
      // Not an object.
      {"null", gen, gen},
      {R"(["id","111"])", gen, gen},
      {R"("111")", gen, gen},
      {"42", gen, gen},
      {"true", gen, gen},
      {"{}", gen, gen},
      // Keys in any letter case; the last member naming a field wins.
      {R"({"ID":"111","Pin":"22"})", "111", "22"},
      {R"({"iD":"a","pIN":"b"})", "a", "b"},
      {R"({"id":"a","id":"b"})", "b", gen},
      {R"({"id":"a","ID":"b","Id":"c"})", "c", gen},
      {R"({"id":"a","id":""})", gen, gen},
      // Wrong kinds and null leave a field alone; other members still count.
      {R"({"id":"111","pin":22})", "111", gen},
      {R"({"id":"a","ID":5})", "a", gen},
      {R"({"id":"a","id":null,"pin":"p","pin":null})", "a", "p"},
      {R"({"id":null})", gen, gen},
      {R"({"id":true,"pin":["1"]})", gen, gen},
      {R"({"id":{"id":"x"},"pin":"9"})", gen, "9"},
      {R"({"pin":{"pin":"x","id":"y"}})", gen, gen},
      {R"({"other":"x","id":"111"})", "111", gen},
      // Empty counts as missing, blanks as present.
      {R"({"id":"","pin":"  "})", gen, "  "},
      // Escapes, pairs, and what cannot be decoded becomes U+FFFD.
      {R"({"id":"1\u0032\u00e9\ud83d\ude00\/\"\\","pin":"\t\n\b\f\r"})", "12\u00e9\U0001F600/\"\\", "\t\n\b\f\r"},
      {R"({"id":"\ud800x"})", "\uFFFDx", gen},
      {R"({"id":"\udc00\ud800"})", "\uFFFD\uFFFD", gen},
      {R"({"id":"\ud800\u0041"})", "\uFFFDA", gen},
      {R"({"id":"\u0000"})", std::string(1, '\0'), gen},
      {"{\"id\":\"a\xff"
       "b\xe2\x82\"}",
       "a\uFFFDb\uFFFD\uFFFD", gen},
      {R"({"\u0069d":"7"})", "7", gen},
      // Under simple case folding a dotless i is no "i".
      {"{\"\u0131d\":\"7\"}", gen, gen},
      // Strict JSON only.
      {R"({"id":"x",})", gen, gen},
      {R"({'id':'x'})", gen, gen},
      {R"({"id":"x" /*c*/})", gen, gen},
      {"\xEF\xBB\xBF{\"id\":\"x\"}", gen, gen},
      {"{\"id\":\"a\tb\"}", gen, gen},
      {R"({"id":"\x41"})", gen, gen},
      {R"({"id":"\u12"})", gen, gen},
      {R"({"id" "x"})", gen, gen},
      {R"({"id":"x""pin":"y"})", gen, gen},
      {R"({id:"x"})", gen, gen},
      {R"({"a":[1,],"id":"x"})", gen, gen},
      {R"({"a":[,1],"id":"x"})", gen, gen},
      {R"({"id":"x"]})", gen, gen},
      // Numbers and literals elsewhere are checked, not used.
      {R"({"n":-0.5e+10,"m":1E400,"z":0,"k":[1,2.25,-3e-2],"id":"7"})", "7", gen},
      {R"({"t":true,"f":false,"n":null,"id":"7"})", "7", gen},
      {R"({"n":01,"id":"7"})", gen, gen},
      {R"({"n":1.,"id":"7"})", gen, gen},
      {R"({"n":.5,"id":"7"})", gen, gen},
      {R"({"n":-,"id":"7"})", gen, gen},
      {R"({"n":1e,"id":"7"})", gen, gen},
      {R"({"n":+1,"id":"7"})", gen, gen},
      {R"({"t":True,"id":"7"})", gen, gen},
      {R"({"t":nul,"id":"7"})", gen, gen},
      // Nesting is read at any depth, far past what a recursive reader's
      // stack would hold; a deep file that is broken still counts as damaged.
      {"{\"pin\":\"5\",\"deep\":" + nested(9999, "") + "}", gen, "5"},
      {"{\"pin\":\"5\",\"deep\":" + nested(10000, "") + "}", gen, "5"},
      {"{\"pin\":\"5\",\"deep\":" + nested(1'000'000, "{\"id\":\"x\"}") + ",\"id\":\"7\"}", "7", "5"},
      {"{\"pin\":\"5\",\"deep\":" + nested(1'000'000, "") + "]}", gen, gen},
  };
  for (const FileCase& c : cases) {
    writeAll(file_, c.Content);
    Config got = loadOrCreateConfig("", "");
    if (c.ID)
      EXPECT_EQ(got.ID, *c.ID) << c.Content.substr(0, 80);
    else
      EXPECT_TRUE(allDigits(got.ID, 9)) << c.Content.substr(0, 80) << " -> " << got.ID;
    if (c.PIN)
      EXPECT_EQ(got.PIN, *c.PIN) << c.Content.substr(0, 80);
    else
      EXPECT_TRUE(allDigits(got.PIN, 6)) << c.Content.substr(0, 80) << " -> " << got.PIN;
    // The rewrite holds exactly what was returned.
    Config reread;
    ASSERT_TRUE(decodeConfig(readAll(file_), reread)) << c.Content.substr(0, 80);
    EXPECT_EQ(reread.ID, got.ID);
    EXPECT_EQ(reread.PIN, got.PIN);
  }
}

TEST_F(IdentityTest, RewriteUsesLowerCaseKeysAndDropsOtherMembers) {
  writeAll(file_, R"({"other": 1, "ID": "111", "Pin": 5, "PIN": "222", "x": {"id": "y"}})");
  Config c = loadOrCreateConfig("", "");
  EXPECT_EQ(c.ID, "111");
  EXPECT_EQ(c.PIN, "222");
  EXPECT_EQ(readAll(file_), layout("\"111\"", "\"222\""));
}

TEST_F(IdentityTest, IDOverrideIsUpperCasedWithoutDashesAndKept) {
  writeAll(file_, R"({"id":"999999999","pin":"123456"})");
  Config c = loadOrCreateConfig("abc-def-g-\u00df\u01c6", "");
  EXPECT_EQ(c.ID, "ABCDEFG\u00df\u01c4");
  EXPECT_EQ(c.PIN, "123456");
  EXPECT_EQ(readAll(file_), layout("\"ABCDEFG\u00df\u01c4\"", "\"123456\""));
  // Written once, it stays without the option.
  Config later = loadOrCreateConfig("", "");
  EXPECT_EQ(later.ID, "ABCDEFG\u00df\u01c4");
  EXPECT_EQ(later.PIN, "123456");
}

TEST_F(IdentityTest, DashOnlyIDOverrideGeneratesANewID) {
  writeAll(file_, R"({"id":"999999999","pin":"123456"})");
  Config c = loadOrCreateConfig("---", "");
  EXPECT_TRUE(allDigits(c.ID, 9)) << c.ID;
  EXPECT_NE(c.ID, "999999999");
  EXPECT_EQ(c.PIN, "123456");
}

TEST_F(IdentityTest, PINOverrideIsTakenUnchanged) {
  writeAll(file_, R"({"id":"999999999","pin":"123456"})");
  Config c = loadOrCreateConfig("", " ab 12 ");
  EXPECT_EQ(c.ID, "999999999");
  EXPECT_EQ(c.PIN, " ab 12 ");
  EXPECT_EQ(readAll(file_), layout("\"999999999\"", "\" ab 12 \""));
  EXPECT_EQ(loadOrCreateConfig("", "").PIN, " ab 12 ");
}

TEST_F(IdentityTest, StringsAreEscapedInTheFile) {
  Config c = loadOrCreateConfig("<a&b>", "\"\\\n\t\x01\u2028\u2029\xff/\u00e9");
  EXPECT_EQ(c.ID, "<A&B>");
  EXPECT_EQ(readAll(file_),
            layout(R"("\u003cA\u0026B\u003e")", "\"\\\"\\\\\\n\\t\\u0001\\u2028\\u2029\xEF\xBF\xBD/\u00e9\""));
  // The byte that was not UTF-8 comes back as U+FFFD.
  Config again = loadOrCreateConfig("", "");
  EXPECT_EQ(again.ID, "<A&B>");
  EXPECT_EQ(again.PIN, "\"\\\n\t\x01\u2028\u2029\uFFFD/\u00e9");
}

TEST_F(IdentityTest, AFolderInPlaceOfTheFileIsNeitherReadNorReplaced) {
  fs::create_directories(file_);
  Config c = loadOrCreateConfig("", "");
  EXPECT_TRUE(allDigits(c.ID, 9));
  EXPECT_TRUE(allDigits(c.PIN, 6));
  EXPECT_TRUE(fs::is_directory(file_));
  // Nothing was kept, so the next start makes another identity.
  Config next = loadOrCreateConfig("id1", "");
  EXPECT_EQ(next.ID, "ID1");
  EXPECT_TRUE(allDigits(next.PIN, 6));
}

TEST_F(IdentityTest, AnUncreatableFolderOnlyLosesTheFile) {
  fs::path blocker = root_ / "file";
  writeAll(blocker, "x");
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  Config c = loadOrCreateConfig("", "77");
  EXPECT_TRUE(allDigits(c.ID, 9));
  EXPECT_EQ(c.PIN, "77");
  EXPECT_EQ(readAll(blocker), "x");
}

TEST_F(IdentityTest, ConfigurationFolderChoice) {
  ::setenv("XDG_CONFIG_HOME", (root_.string() + "//x/./y/../").c_str(), 1);
  EXPECT_EQ(configPath(), root_.string() + "/x/Farlook/config.json");

  // A relative XDG_CONFIG_HOME is ignored.
  ::setenv("HOME", "/home/someone//", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(configPath(), "/home/someone/.config/Farlook/config.json");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(configPath(), "/home/someone/.config/Farlook/config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configPath(), "/home/someone/.config/Farlook/config.json");

  ::unsetenv("HOME");
  EXPECT_EQ(configPath(), "Farlook/config.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(configPath(), "Farlook/config.json");
}

TEST_F(IdentityTest, WithoutAnyFolderTheWorkingDirectoryIsUsed) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  fs::path old = fs::current_path();
  fs::current_path(root_);
  Config c = loadOrCreateConfig("", "");
  Config again = loadOrCreateConfig("", "");
  fs::current_path(old);
  EXPECT_EQ(readAll(root_ / "Farlook" / "config.json"), layout(jsonQuoted(c.ID), jsonQuoted(c.PIN)));
  EXPECT_EQ(again.ID, c.ID);
  EXPECT_EQ(mode(root_ / "Farlook"), 0700u);
}

TEST(CleanPath, Lexical) {
  const std::array<std::pair<std::string, std::string>, 16> cases{{
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/a/../../x", "/x"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/../../b/./c", "../b/c"},
      {"abc/def/../../..", ".."},
      {"/home/u/.config/Farlook/config.json", "/home/u/.config/Farlook/config.json"},
      {"..a/.b/c..", "..a/.b/c.."},
  }};
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(DecodeConfig, LeavesTheRecordAloneOnFailure) {
  Config c{"keep", "this"};
  EXPECT_FALSE(decodeConfig(R"({"id":"x")", c));
  EXPECT_FALSE(decodeConfig("[]", c));
  EXPECT_EQ(c.ID, "keep");
  EXPECT_EQ(c.PIN, "this");
  EXPECT_TRUE(decodeConfig(R"({"pin":"new"})", c));
  EXPECT_EQ(c.ID, "keep");
  EXPECT_EQ(c.PIN, "new");
}

TEST(EncodeConfig, FourLines) {
  EXPECT_EQ(encodeConfig({"123456789", "012345"}), "{\n  \"id\": \"123456789\",\n  \"pin\": \"012345\"\n}");
}

TEST(RandDigits, LengthAndAlphabet) {
  EXPECT_EQ(randDigits(0), "");
  EXPECT_EQ(randDigits(-5), "");
  for (int n : {1, 6, 9, 1000}) EXPECT_TRUE(allDigits(randDigits(n), static_cast<size_t>(n))) << n;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(randDigits(9));
  EXPECT_EQ(ids.size(), 50u);  // a repeat among 50 has odds of about 1e-6
}

TEST(RandDigits, EveryDigitEquallyLikely) {
  constexpr int kDraws = 500000;
  std::array<int, 10> counts{};
  std::string s = randDigits(kDraws);
  for (char c : s) ++counts[static_cast<size_t>(c - '0')];
  // Chi-square with 9 degrees of freedom: a fair source exceeds 45 with odds
  // of about 1e-6, while taking a byte modulo 10 (six digits favoured by
  // 26/256 against 25/256) gives about 180 at this many draws.
  double expected = kDraws / 10.0;
  double chi = 0;
  for (int n : counts) chi += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi, 45.0);
}

}  // namespace
}  // namespace farlook::host
