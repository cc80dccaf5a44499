// The envelope writer and reader: exact bytes written, and what every kind of
// payload reads as.
#include "common/json/signal_msg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace farlook {
namespace {

// Every field with its presence spelled out, so a failing case shows what
// differs.
std::string dump(const SignalMsg& m) {
  std::ostringstream o;
  o.precision(17);
  o << "Type=[" << m.Type << "] SessionID=[" << m.SessionID << "] T=" << m.T << " Viewers=" << m.Viewers;
  if (m.SDP) o << " SDP{Type=[" << m.SDP->Type << "] SDP=[" << m.SDP->SDP << "]}";
  if (m.Candidate) {
    const IceCandidate& c = *m.Candidate;
    o << " Candidate{[" << c.Candidate << "] Mid=" << (c.SDPMid ? "[" + *c.SDPMid + "]" : "null")
      << " MLine=" << (c.SDPMLineIndex ? std::to_string(*c.SDPMLineIndex) : "null")
      << " Ufrag=" << (c.UsernameFragment ? "[" + *c.UsernameFragment + "]" : "null") << "}";
  }
  if (m.Event) {
    const InputEvent& e = *m.Event;
    o << " Event{Kind=[" << e.Kind << "] X=" << e.X << " Y=" << e.Y << " Button=" << e.Button << " DX=" << e.DX
      << " DY=" << e.DY << " Key=[" << e.Key << "] Code=[" << e.Code << "] Text=[" << e.Text << "] Ctrl=" << e.Ctrl
      << " Alt=" << e.Alt << " Shift=" << e.Shift << " Meta=" << e.Meta << "}";
  }
  return o.str();
}

SignalMsg typed(std::string type) {
  SignalMsg m;
  m.Type = std::move(type);
  return m;
}

// ---------------------------------------------------------------------------
// Writing

struct WriteCase {
  const char* Name;
  SignalMsg Msg;
  std::string Expected;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.Name; }

WriteCase ping() {
  SignalMsg m = typed("ping");
  m.T = 1700000000123;
  return {"ping", m, "{\"type\":\"ping\",\"t\":1700000000123}\n"};
}

WriteCase offer() {
  SignalMsg m = typed("offer");
  m.SessionID = "s-1";
  m.SDP = SessionDescription{"offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"};
  return {"offer", m,
          "{\"type\":\"offer\",\"sessionId\":\"s-1\",\"sdp\":{\"type\":\"offer\","
          "\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\"}}\n"};
}

WriteCase ice() {
  SignalMsg m = typed("ice");
  m.SessionID = "abc";
  m.Candidate = IceCandidate{"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", "0", 0, std::nullopt};
  return {"ice", m,
          "{\"type\":\"ice\",\"sessionId\":\"abc\",\"candidate\":{\"candidate\":"
          "\"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host\",\"sdpMid\":\"0\","
          "\"sdpMLineIndex\":0,\"usernameFragment\":null}}\n"};
}

WriteCase iceWithoutSession() {
  SignalMsg m = typed("ice");
  m.Candidate = IceCandidate{"candidate:", std::nullopt, std::nullopt, "uf"};
  return {"ice without session", m,
          "{\"type\":\"ice\",\"candidate\":{\"candidate\":\"candidate:\",\"sdpMid\":null,"
          "\"sdpMLineIndex\":null,\"usernameFragment\":\"uf\"}}\n"};
}

WriteCase emptyType() { return {"empty type", SignalMsg{}, "{\"type\":\"\"}\n"}; }

WriteCase escapes() {
  SignalMsg m = typed("a\"b\\c\x01\x1f\t\n\r");
  m.SessionID = "<x>&\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80";
  return {"escapes", m,
          "{\"type\":\"a\\\"b\\\\c\\u0001\\u001f\\t\\n\\r\",\"sessionId\":"
          "\"\\u003cx\\u003e\\u0026\\u2028\\u2029\xC3\xA9\xF0\x9F\x98\x80\"}\n"};
}

WriteCase tAndViewers() {
  SignalMsg m = typed("x");
  m.T = -5;
  m.Viewers = 3;
  return {"t before viewers", m, "{\"type\":\"x\",\"t\":-5,\"viewers\":3}\n"};
}

WriteCase emptyEvent() {
  SignalMsg m = typed("input");
  m.Event = InputEvent{};
  return {"event of zeros keeps only kind", m, "{\"type\":\"input\",\"event\":{\"kind\":\"\"}}\n"};
}

WriteCase fullEvent() {
  SignalMsg m = typed("input");
  InputEvent e;
  e.Kind = "key";
  e.X = 0.25;
  e.Y = 1e21;
  e.Button = 2;
  e.DX = -120;
  e.DY = 240;
  e.Key = "a";
  e.Code = "KeyA";
  e.Text = "<";
  e.Ctrl = e.Alt = e.Shift = e.Meta = true;
  m.Event = e;
  m.T = 1;
  return {"event of every member", m,
          "{\"type\":\"input\",\"event\":{\"kind\":\"key\",\"x\":0.25,\"y\":1e+21,\"button\":2,"
          "\"dx\":-120,\"dy\":240,\"key\":\"a\",\"code\":\"KeyA\",\"text\":\"\\u003c\","
          "\"ctrl\":true,\"alt\":true,\"shift\":true,\"meta\":true},\"t\":1}\n"};
}

WriteCase smallNumbers() {
  SignalMsg m = typed("input");
  InputEvent e;
  e.X = 1e-7;
  e.Y = 123456.5;
  e.Alt = true;
  m.Event = e;
  return {"doubles in plain and exponent form", m,
          "{\"type\":\"input\",\"event\":{\"kind\":\"\",\"x\":1e-7,\"y\":123456.5,"
          "\"alt\":true}}\n"};
}

class WriteTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTable, WritesExactBytes) { EXPECT_EQ(encodeSignalMsg(GetParam().Msg), GetParam().Expected); }

TEST_P(WriteTable, ReadsBackTheSameMessage) {
  auto back = decodeSignalMsg(encodeSignalMsg(GetParam().Msg));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(dump(*back), dump(GetParam().Msg));
}

INSTANTIATE_TEST_SUITE_P(Envelope, WriteTable,
                         ::testing::Values(ping(), offer(), ice(), iceWithoutSession(), emptyType(), escapes(),
                                           tAndViewers(), emptyEvent(), fullEvent(), smallNumbers()));

// ---------------------------------------------------------------------------
// Reading: payloads that decode

struct ReadCase {
  const char* Name;
  std::string Payload;
  SignalMsg Expected;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.Name; }

SignalMsg withSession(std::string type, std::string session) {
  SignalMsg m = typed(std::move(type));
  m.SessionID = std::move(session);
  return m;
}

SignalMsg withDesc(std::string type, std::string descType, std::string sdp) {
  SignalMsg m = typed(std::move(type));
  m.SDP = SessionDescription{std::move(descType), std::move(sdp)};
  return m;
}

SignalMsg withCandidate(IceCandidate c) {
  SignalMsg m = typed("ice");
  m.Candidate = std::move(c);
  return m;
}

SignalMsg withEvent(InputEvent e) {
  SignalMsg m = typed("input");
  m.Event = std::move(e);
  return m;
}

InputEvent move(double x, double y) {
  InputEvent e;
  e.Kind = "move";
  e.X = x;
  e.Y = y;
  return e;
}

std::vector<ReadCase> readCases() {
  std::vector<ReadCase> v;
  SignalMsg t5 = typed("ping");
  t5.T = 5;
  v.push_back({"own writer's line feed", "{\"type\":\"ping\",\"t\":5}\n", t5});
  v.push_back({"whitespace around", " \t\r\n{\"type\":\"ping\" , \"t\" : 5 }\r\n ", t5});
  v.push_back({"null payload", "null", SignalMsg{}});
  v.push_back({"null payload with blanks", "  null\n", SignalMsg{}});
  v.push_back({"empty object", "{}", SignalMsg{}});
  v.push_back({"names in other case",
               "{\"TYPE\":\"answer\",\"SessionId\":\"s\",\"SDP\":{\"Type\":\"answer\",\"SDP\":\"v\"}}", [] {
                 auto m = withDesc("answer", "answer", "v");
                 m.SessionID = "s";
                 return m;
               }()});
  v.push_back({"names all lower case", "{\"type\":\"x\",\"sessionid\":\"s\"}", withSession("x", "s")});
  v.push_back({"long s and Kelvin sign fold like s and k",
               "{\"type\":\"input\",\"\xC5\xBF"
               "essionId\":\"s\",\"event\":{\"\xE2\x84\xAA"
               "ind\":\"move\"}}",
               [] {
                 auto m = withEvent(move(0, 0));
                 m.SessionID = "s";
                 return m;
               }()});
  v.push_back({"last of case variants wins", "{\"sessionId\":\"a\",\"SESSIONID\":\"b\"}", withSession("", "b")});
  v.push_back({"last wins across exact duplicates", "{\"type\":\"a\",\"Type\":\"b\",\"type\":\"c\"}", typed("c")});
  v.push_back({"underscore makes another name", "{\"type\":\"x\",\"session_id\":\"s\"}", typed("x")});
  v.push_back({"hyphen makes another name", "{\"type\":\"x\",\"session-Id\":5}", typed("x")});
  v.push_back({"message type kept as written", "{\"type\":\"Input\"}", typed("Input")});
  v.push_back({"unknown members at every level",
               "{\"zz\":{\"type\":5,\"a\":[1,{\"b\":null},[[]]]},\"type\":\"ice\","
               "\"candidate\":{\"candidate\":\"c\",\"x\":[true],\"sdpMid\":\"0\","
               "\"sdpMLineIndex\":7,\"more\":{\"sdpMid\":1}},\"q\":\"r\",\"n\":1.5e300}",
               withCandidate({"c", "0", 7, std::nullopt})});
  v.push_back({"unknown member inside event and description",
               "{\"type\":\"input\",\"sdp\":{\"type\":\"offer\",\"extra\":{}},"
               "\"event\":{\"kind\":\"move\",\"x\":1,\"pressure\":0.5,\"y\":2}}",
               [] {
                 auto m = withEvent(move(1, 2));
                 m.SDP = SessionDescription{"offer", ""};
                 return m;
               }()});
  v.push_back({"nulls leave fields empty",
               "{\"type\":\"x\",\"sessionId\":null,\"sdp\":null,\"candidate\":null,"
               "\"event\":null,\"t\":null,\"viewers\":null}",
               typed("x")});
  v.push_back({"null removes an earlier record",
               "{\"type\":\"answer\",\"sdp\":{\"type\":\"answer\",\"sdp\":\"v\"},\"Sdp\":null}", typed("answer")});
  v.push_back({"a repeated record is filled member by member",
               "{\"type\":\"answer\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"a\"},"
               "\"SDP\":{\"type\":\"answer\"}}",
               withDesc("answer", "answer", "a")});
  v.push_back({"null members of a candidate",
               "{\"type\":\"ice\",\"candidate\":{\"candidate\":null,\"sdpMid\":null,"
               "\"sdpMLineIndex\":null,\"usernameFragment\":null}}",
               withCandidate({"", std::nullopt, std::nullopt, std::nullopt})});
  v.push_back({"candidate with every member",
               "{\"type\":\"ice\",\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 ::1 9 typ "
               "host\",\"sdpMid\":\"application0\",\"sdpMLineIndex\":65535,"
               "\"usernameFragment\":\"abcd\"}}",
               withCandidate({"candidate:1 1 udp 1 ::1 9 typ host", "application0", 65535, "abcd"})});
  v.push_back({"description type with capital", "{\"type\":\"answer\",\"sdp\":{\"type\":\"Answer\"}}",
               withDesc("answer", "answer", "")});
  v.push_back({"description type in capitals",
               "{\"type\":\"answer\",\"sdp\":{\"type\":\"PRANSWER\",\"sdp\":\"v=0\\r\\n\"}}",
               withDesc("answer", "pranswer", "v=0\r\n")});
  v.push_back({"description types offer and rollback", "{\"sdp\":{\"type\":\"offer\",\"Type\":\"rollBack\"}}",
               withDesc("", "rollback", "")});
  v.push_back(
      {"description without type", "{\"type\":\"answer\",\"sdp\":{\"sdp\":\"v\"}}", withDesc("answer", "", "v")});
  v.push_back({"x and y take integers and exponents",
               "{\"type\":\"input\",\"event\":{\"kind\":\"move\",\"x\":1,\"y\":2.5e-1}}", withEvent(move(1, 0.25))});
  v.push_back({"x and y beyond 64-bit integers",
               "{\"type\":\"input\",\"event\":{\"kind\":\"move\",\"x\":18446744073709551615,"
               "\"y\":-1E2}}",
               withEvent(move(18446744073709551615.0, -100))});
  v.push_back({"x and y correctly rounded",
               "{\"type\":\"input\",\"event\":{\"kind\":\"move\","
               "\"x\":929223372036854775808233720368547758080.5,\"y\":-9.228372036854776e21}}",
               withEvent(move(929223372036854775808233720368547758080.5, -9.228372036854776e21))});
  v.push_back({"x and y below the smallest double read as 0",
               "{\"type\":\"input\",\"event\":{\"kind\":\"move\",\"x\":1e-400,\"y\":4.9e-324}}",
               withEvent(move(0, 4.9e-324))});
  {
    InputEvent e;
    e.Kind = "key";
    e.Button = -2;
    e.DX = 9223372036854775807;
    e.DY = -9223372036854775807 - 1;
    e.Key = "\xC3\xA9";
    e.Code = "KeyE";
    e.Text = "\xF0\x9F\x98\x80<";
    e.Ctrl = true;
    e.Meta = true;
    v.push_back({"every event member",
                 "{\"type\":\"input\",\"event\":{\"KIND\":\"key\",\"button\":-2,"
                 "\"dx\":9223372036854775807,\"dy\":-9223372036854775808,\"key\":\"\\u00e9\","
                 "\"code\":\"KeyE\",\"text\":\"\\ud83d\\ude00\\u003c\",\"ctrl\":true,"
                 "\"alt\":false,\"shift\":null,\"meta\":true}}",
                 withEvent(e)});
  }
  // Invalid UTF-8 and escaped surrogates that are not a pair read as U+FFFD,
  // one per stray byte and one per lone surrogate; the message is kept.
  {
    const std::string r = "\xEF\xBF\xBD";
    struct {
      const char* name;
      std::string json;
      std::string text;
    } strings[] = {
        {"invalid byte",
         "a\xff"
         "b",
         "a" + r + "b"},
        {"each byte of a cut sequence", "\xE2\x82", r + r},
        {"overlong form", "\xC0\xAF", r + r},
        {"encoded surrogate", "\xED\xA0\x80", r + r + r},
        {"lone high surrogate", "x\\ud800y", "x" + r + "y"},
        {"lone high surrogate at the end", "\\uD83D", r},
        {"lone low surrogate", "\\udc00", r},
        {"high surrogate before a non-surrogate escape", "\\ud800\\u0041", r + "A"},
        {"two high surrogates then a low one", "\\ud800\\ud83d\\ude00", r + "\xF0\x9F\x98\x80"},
        {"reversed pair", "\\ude00\\ud83d", r + r},
    };
    for (const auto& c : strings) {
      InputEvent e;
      e.Kind = "text";
      e.Text = c.text;
      v.push_back(
          {c.name, "{\"type\":\"input\",\"event\":{\"kind\":\"text\",\"text\":\"" + c.json + "\"}}", withEvent(e)});
    }
    v.push_back(
        {"invalid byte in a member name is an unknown member", "{\"type\":\"x\",\"sessionId\xff\":\"s\"}", typed("x")});
  }
  {
    SignalMsg m = typed("x");
    m.T = -9223372036854775807 - 1;
    m.Viewers = 9223372036854775807;
    v.push_back({"t and viewers at the ends of their range",
                 "{\"type\":\"x\",\"t\":-9223372036854775808,\"viewers\":9223372036854775807}", m});
  }
  return v;
}

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, Decodes) {
  auto got = decodeSignalMsg(GetParam().Payload);
  ASSERT_TRUE(got.has_value()) << GetParam().Payload;
  EXPECT_EQ(dump(*got), dump(GetParam().Expected));
}

INSTANTIATE_TEST_SUITE_P(Envelope, ReadTable, ::testing::ValuesIn(readCases()));

// ---------------------------------------------------------------------------
// Reading: payloads that are undecodable as a whole

struct BadCase {
  const char* Name;
  std::string Payload;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.Name; }

std::string ev(const std::string& members) {
  return "{\"type\":\"input\",\"event\":{\"kind\":\"move\"," + members + "}}";
}
std::string cand(const std::string& members) { return "{\"type\":\"ice\",\"candidate\":{" + members + "}}"; }
std::string desc(const std::string& members) { return "{\"type\":\"answer\",\"sdp\":{" + members + "}}"; }

std::vector<BadCase> badCases() {
  return {
      {"empty payload", ""},
      {"only whitespace", " \n"},
      {"syntax error", "{\"type\":\"a\""},
      {"missing value", "{\"type\":}"},
      {"trailing comma", "{\"type\":\"a\",}"},
      {"comment", "{\"type\":\"a\"/* c */}"},
      {"single quotes", "{'type':'a'}"},
      {"two objects", "{\"type\":\"a\"}{\"type\":\"b\"}"},
      {"two lines", "{\"type\":\"a\"}\n{\"type\":\"b\"}\n"},
      {"object then null", "{} null"},
      {"two nulls", "null null"},
      {"array", "[{\"type\":\"a\"}]"},
      {"string", "\"ping\""},
      {"number", "1"},
      {"boolean", "true"},
      {"mismatched brackets in an ignored member", "{\"junk\":[{]}}"},
      {"unclosed ignored member", "{\"junk\":[[[[{\"a\":1}"},
      {"unknown escape", "{\"type\":\"\\x41\"}"},
      {"short unicode escape", "{\"type\":\"\\ud8\"}"},
      {"raw control character", "{\"type\":\"a\x01\"}"},
      {"invalid UTF-8 outside a string", "{\"type\":\"a\"\xff}"},
      {"type as number", "{\"type\":1}"},
      {"type as boolean", "{\"type\":true}"},
      {"type as object", "{\"type\":{}}"},
      {"type as array", "{\"type\":[]}"},
      {"wrong kind after a good one", "{\"type\":\"a\",\"Type\":2}"},
      {"sessionId as number", "{\"type\":\"a\",\"sessionId\":5}"},
      {"t as string", "{\"type\":\"ping\",\"t\":\"5\"}"},
      {"t as boolean", "{\"type\":\"ping\",\"t\":false}"},
      {"t with fraction", "{\"type\":\"ping\",\"t\":1.5}"},
      {"t with exponent", "{\"type\":\"ping\",\"t\":1e2}"},
      {"t with zero fraction", "{\"type\":\"ping\",\"t\":1.0}"},
      {"t above int64", "{\"type\":\"ping\",\"t\":9223372036854775808}"},
      {"t below int64", "{\"type\":\"ping\",\"t\":-9223372036854775809}"},
      {"t far above", "{\"type\":\"ping\",\"t\":184467440737095516150}"},
      {"viewers as string", "{\"type\":\"a\",\"viewers\":\"1\"}"},
      {"sdp as string", "{\"type\":\"answer\",\"sdp\":\"v=0\"}"},
      {"sdp as array", "{\"type\":\"answer\",\"sdp\":[]}"},
      {"candidate as string", "{\"type\":\"ice\",\"candidate\":\"candidate:1\"}"},
      {"event as string", "{\"type\":\"input\",\"event\":\"move\"}"},
      {"event as number", "{\"type\":\"input\",\"event\":0}"},
      {"x as string", ev("\"x\":\"1\"")},
      {"x as boolean", ev("\"x\":true")},
      {"x out of double range", ev("\"x\":1e400")},
      {"y as object", ev("\"y\":{}")},
      {"button with fraction", ev("\"button\":1.5")},
      {"button with exponent", ev("\"button\":1e2")},
      {"button above int64", ev("\"button\":9223372036854775808")},
      {"dx as string", ev("\"dx\":\"1\"")},
      {"dy with zero fraction", ev("\"dy\":-3.0")},
      {"kind as number", "{\"type\":\"input\",\"event\":{\"kind\":1}}"},
      {"key as boolean", ev("\"key\":false")},
      {"text as array", ev("\"text\":[\"a\"]")},
      {"ctrl as number", ev("\"ctrl\":1")},
      {"meta as string", ev("\"meta\":\"true\"")},
      {"candidate text as number", cand("\"candidate\":1")},
      {"sdpMid as number", cand("\"sdpMid\":0")},
      {"sdpMLineIndex 65536", cand("\"sdpMLineIndex\":65536")},
      {"sdpMLineIndex negative", cand("\"sdpMLineIndex\":-1")},
      {"sdpMLineIndex with fraction", cand("\"sdpMLineIndex\":0.5")},
      {"sdpMLineIndex as string", cand("\"sdpMLineIndex\":\"0\"")},
      {"sdpMLineIndex huge", cand("\"sdpMLineIndex\":18446744073709551615")},
      {"usernameFragment as boolean", cand("\"usernameFragment\":false")},
      {"description type unknown", desc("\"type\":\"answers\"")},
      {"description type empty", desc("\"type\":\"\"")},
      {"description type with blank", desc("\"type\":\" answer\"")},
      {"description type as number", desc("\"type\":1")},
      {"description sdp as number", desc("\"sdp\":1")},
      {"bad record after a good one",
       "{\"type\":\"answer\",\"sdp\":{\"type\":\"answer\"},\"SDP\":{\"type\":\"nope\"}}"},
  };
}

class BadTable : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadTable, IsUndecodable) {
  auto got = decodeSignalMsg(GetParam().Payload);
  EXPECT_FALSE(got.has_value()) << dump(got.value_or(SignalMsg{}));
}

INSTANTIATE_TEST_SUITE_P(Envelope, BadTable, ::testing::ValuesIn(badCases()));

// Unknown members may nest far deeper than any record; they are skipped, not
// refused.
TEST(Reader, SkipsDeeplyNestedUnknownMember) {
  struct {
    const char* open;
    const char* close;
  } shapes[] = {{"[", "]"}, {"{\"a\":", "}"}, {"[{\"b\":", "}]"}};
  for (int depth : {33, 2000, 100000, 1000000}) {
    for (const auto& shape : shapes) {
      std::string deep;
      for (int i = 0; i < depth; ++i) deep += shape.open;
      deep += "1";
      for (int i = 0; i < depth; ++i) deep += shape.close;
      for (const char* record : {"junk", "event\":{\"kind\":\"move\",\"deep"}) {
        std::string payload = "{\"type\":\"input\",\"" + std::string(record) + "\":" + deep + "}";
        if (std::string(record) != "junk") payload += "}";
        auto got = decodeSignalMsg(payload);
        ASSERT_TRUE(got.has_value()) << depth << " " << shape.open << " " << record;
        EXPECT_EQ(got->Type, "input");
      }
      // The same nesting cut short is still a syntax error.
      EXPECT_FALSE(decodeSignalMsg("{\"junk\":" + deep.substr(0, deep.size() - 1) + "}").has_value());
    }
  }
}

// A payload split into the pieces a streaming reader sees must not matter:
// long strings with escapes arrive whole.
TEST(Reader, LongStringsWithEscapesArriveWhole) {
  std::string sdp;
  for (int i = 0; i < 3000; ++i) sdp += "a=candidate:" + std::to_string(i) + " \"q\" \\ <&>\r\n";
  SignalMsg m = typed("answer");
  m.SessionID = std::string(5000, 'k');
  m.SDP = SessionDescription{"answer", sdp};
  auto got = decodeSignalMsg(encodeSignalMsg(m));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SDP->SDP, sdp);
  EXPECT_EQ(got->SessionID, m.SessionID);
}

}  // namespace
}  // namespace farlook
