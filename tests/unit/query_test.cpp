// The registration URL, the ws/wss dial target, the proxy choice and the
// CONNECT request: pure functions, checked case by case.
#include "host/signaling/signaling_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace farlook::host {
namespace {

const std::string kHash(64, 'a');

Registration reg(std::string name = "desk") { return Registration{"123456789", kHash, "linux", std::move(name)}; }

const std::string kSix = "id=123456789&mode=frames&name=desk&os=linux&pin=" + kHash + "&role=host";

// ---------------------------------------------------------------------------

struct FormCase {
  const char* Raw;
  FormPairs Expected;
};

class FormTable : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTable, Decodes) { EXPECT_EQ(parseForm(GetParam().Raw), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(
    Query, FormTable,
    ::testing::Values(FormCase{"", {}}, FormCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      FormCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}}, FormCase{"a", {{"a", ""}}},
                      FormCase{"a=", {{"a", ""}}}, FormCase{"=v", {{"", "v"}}}, FormCase{"&&a=1&", {{"a", "1"}}},
                      FormCase{"a=b=c", {{"a", "b=c"}}}, FormCase{"a+b=c+d", {{"a b", "c d"}}},
                      FormCase{"a%20b=%41%4a%2B", {{"a b", "AJ+"}}}, FormCase{"x=%zz&y=1", {{"y", "1"}}},
                      FormCase{"x=%4&y=1", {{"y", "1"}}}, FormCase{"x%=1&y=2", {{"y", "2"}}},
                      FormCase{"x=1%&y=2", {{"y", "2"}}}, FormCase{"a=1;b=2&c=3", {{"c", "3"}}}, FormCase{";", {}},
                      FormCase{"a=%3B", {{"a", ";"}}}, FormCase{"k=%00%ff", {{"k", std::string("\0\xff", 2)}}}));

struct EscapeCase {
  std::string In;
  const char* Expected;
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, Escapes) { EXPECT_EQ(queryEscape(GetParam().In), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(Query, EscapeTable,
                         ::testing::Values(EscapeCase{"azAZ09-_.~", "azAZ09-_.~"}, EscapeCase{"a b", "a+b"},
                                           EscapeCase{"&", "%26"}, EscapeCase{"+", "%2B"}, EscapeCase{"%", "%25"},
                                           EscapeCase{"/?:@=;,#!*'()", "%2F%3F%3A%40%3D%3B%2C%23%21%2A%27%28%29"},
                                           EscapeCase{"\xC3\xA9", "%C3%A9"},
                                           EscapeCase{std::string("\0\x7f", 2), "%00%7F"}));

struct QueryCase {
  const char* Name;
  const char* Raw;
  Registration Reg;
  std::string Expected;
};

std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.Name; }

class QueryTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTable, Rebuilds) { EXPECT_EQ(registrationQuery(GetParam().Raw, GetParam().Reg), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(
    Query, QueryTable,
    ::testing::Values(
        QueryCase{"no query: the six keys sorted", "", reg(), kSix},
        QueryCase{"blank and ampersand in the host name", "", reg("my pc&co"),
                  "id=123456789&mode=frames&name=my+pc%26co&os=linux&pin=" + kHash + "&role=host"},
        QueryCase{"existing role replaced, unrelated key kept in its place", "role=viewer&zeta=1&alpha=x+y&role=other",
                  reg(), "alpha=x+y&" + kSix + "&zeta=1"},
        QueryCase{"every earlier value of the six replaced", "id=old&id=older&pin=p&mode=x&name=n&os=o", reg(), kSix},
        QueryCase{"keys compared with their case", "Role=admin", reg(), "Role=admin&" + kSix},
        QueryCase{"several values keep their order", "b=2&b=1&b=2", reg(), "b=2&b=1&b=2&" + kSix},
        QueryCase{"undecodable pairs and semicolons dropped", "bad=%zz&x;y=1&ok=%41&&", reg(),
                  "id=123456789&mode=frames&name=desk&ok=A&os=linux&pin=" + kHash + "&role=host"},
        QueryCase{"ascending byte order", "%C3%A9=1&_u=2&Z=3&~=4", reg(), "Z=3&_u=2&" + kSix + "&~=4&%C3%A9=1"},
        QueryCase{"pair without value written with =", "flag", reg(), "flag=&" + kSix}));

// ---------------------------------------------------------------------------

TEST(RegistrationURL, ReplacesOnlyTheQuery) {
  struct C {
    const char* In;
    std::string Out;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws?" + kSix},
      {"wss://h.example/ws?role=viewer&k=v#frag",
       "wss://h.example/ws?id=123456789&k=v&mode=frames&name=desk&os=linux&pin=" + kHash + "&role=host#frag"},
      {"ws://h", "ws://h?" + kSix},
      {"WS://H:1/a%20b/?", "WS://H:1/a%20b/?" + kSix},
      {"https://h/x", "https://h/x?" + kSix},
      // The query is never judged by the URL parser: an undecodable pair is
      // dropped, and bytes a strict parser refuses are decoded and escaped.
      {"ws://h/ws?c=%zz&d=1", "ws://h/ws?d=1&" + kSix},
      {"ws://h/ws?c=%zz&d=1#f", "ws://h/ws?d=1&" + kSix + "#f"},
      {"ws://h/?k=a b[|\xC3\xA9<{\"^\\}]`",
       "ws://h/?id=123456789&k=a+b%5B%7C%C3%A9%3C%7B%22%5E%5C%7D%5D%60&mode=frames&name=desk&os=linux&pin=" + kHash +
           "&role=host"},
      {"ws://h#a?b", "ws://h?" + kSix + "#a?b"},
  };
  for (const auto& c : cases) {
    auto r = registrationURL(c.In, reg());
    ASSERT_TRUE(r.ok()) << c.In << ": " << r.Error;
    EXPECT_EQ(*r.Value, c.Out) << c.In;
  }
}

TEST(RegistrationURL, UnparsableURLGivesTheParsersText) {
  for (const char* bad : {"ws://[::1/x", "ws://h/%zz", "ws://h/a b", "ws://h:8x/", "ws://h/?a=\t", "ws://h/?a=1#%zz"}) {
    auto r = registrationURL(bad, reg());
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.Error.rfind("parse \"" + std::string(bad) + "\": ", 0), 0u) << r.Error;
    EXPECT_GT(r.Error.size(), std::string(bad).size() + 10) << r.Error;
  }
}

// ---------------------------------------------------------------------------

struct TargetCase {
  const char* URL;
  bool TLS;
  const char* Host;
  bool IsIP;
  const char* Port;
  const char* HostPort;
  const char* HostHeader;
  const char* Target;
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c) { return os << c.URL; }

class TargetTable : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTable, Splits) {
  const TargetCase& c = GetParam();
  auto r = dialTarget(c.URL);
  ASSERT_TRUE(r.ok()) << r.Error;
  EXPECT_EQ(r.Value->TLS, c.TLS);
  EXPECT_EQ(r.Value->Host, c.Host);
  EXPECT_EQ(r.Value->HostIsIP, c.IsIP);
  EXPECT_EQ(r.Value->Port, c.Port);
  EXPECT_EQ(r.Value->HostPort, c.HostPort);
  EXPECT_EQ(r.Value->HostHeader, c.HostHeader);
  EXPECT_EQ(r.Value->Target, c.Target);
}

INSTANTIATE_TEST_SUITE_P(Dial, TargetTable,
                         ::testing::Values(TargetCase{"ws://127.0.0.1:8080/ws?a=b", false, "127.0.0.1", true, "8080",
                                                      "127.0.0.1:8080", "127.0.0.1:8080", "/ws?a=b"},
                                           TargetCase{"wss://Signal.Example/x/y", true, "Signal.Example", false, "443",
                                                      "Signal.Example:443", "Signal.Example", "/x/y"},
                                           TargetCase{"WSS://h", true, "h", false, "443", "h:443", "h", "/"},
                                           TargetCase{"Ws://h?q", false, "h", false, "80", "h:80", "h", "/?q"},
                                           TargetCase{"ws://[::1]:9/", false, "::1", true, "9", "[::1]:9", "[::1]:9",
                                                      "/"},
                                           TargetCase{"ws://h/p#frag", false, "h", false, "80", "h:80", "h", "/p"},
                                           TargetCase{"ws://h:/p", false, "h", false, "80", "h:80", "h", "/p"},
                                           TargetCase{"ws://ex%41mple/%7Ea", false, "exAmple", false, "80",
                                                      "exAmple:80", "exAmple", "/%7Ea"}));

TEST(DialTarget, RefusesOtherSchemesAndUserInformation) {
  for (const char* bad :
       {"https://h/ws", "http://h/", "ftp://h/", "wss+x://h/", "h:80", "/ws", "ws:h", "ws:///p", "ws://user@h/",
        "ws://user:pw@h/", "ws://@h/", "ws://h%20x/", "ws://h%2Fx/", "ws://[v1.x]/"}) {
    auto r = dialTarget(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.Error, "malformed ws or wss URL") << bad;
  }
}

// ---------------------------------------------------------------------------

struct ProxyCase {
  const char* Name;
  ProxyEnv Env;
  const char* URL;
  const char* Expected;  // "host:port" of the proxy, or "" for a direct dial
};

std::ostream& operator<<(std::ostream& os, const ProxyCase& c) { return os << c.Name; }

class ProxyTable : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTable, Chooses) {
  const ProxyCase& c = GetParam();
  auto t = dialTarget(c.URL);
  ASSERT_TRUE(t.ok());
  auto p = proxyFor(*t.Value, c.Env);
  EXPECT_EQ(p ? p->Host + ":" + p->Port : std::string(), c.Expected);
}

const ProxyEnv kHTTP{"http://proxy.test:3128", "", ""};
const ProxyEnv kHTTPS{"", "http://proxy.test:3129", ""};
ProxyEnv noProxy(const char* list) { return ProxyEnv{"http://p.test:1", "http://p.test:2", list}; }

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyTable,
    ::testing::Values(
        ProxyCase{"HTTP_PROXY for ws", kHTTP, "ws://signal.test/", "proxy.test:3128"},
        ProxyCase{"not HTTP_PROXY for wss", kHTTP, "wss://signal.test/", ""},
        ProxyCase{"HTTPS_PROXY for wss", kHTTPS, "wss://signal.test/", "proxy.test:3129"},
        ProxyCase{"not HTTPS_PROXY for ws", kHTTPS, "ws://signal.test/", ""},
        ProxyCase{"bare host and port", ProxyEnv{"proxy.test:8080", "", ""}, "ws://s.test/", "proxy.test:8080"},
        ProxyCase{"bare address and port", ProxyEnv{"10.0.0.1:8080", "", ""}, "ws://s.test/", "10.0.0.1:8080"},
        ProxyCase{"port 80 by default", ProxyEnv{"http://proxy.test", "", ""}, "ws://s.test/", "proxy.test:80"},
        ProxyCase{"IPv6 proxy", ProxyEnv{"http://[fd00::1]:3128", "", ""}, "ws://s.test/", "fd00::1:3128"},
        ProxyCase{"unparsable proxy ignored", ProxyEnv{"http://[bad", "", ""}, "ws://s.test/", ""},
        ProxyCase{"localhost direct", kHTTP, "ws://LocalHost:1/", ""},
        ProxyCase{"127/8 direct", kHTTP, "ws://127.0.0.5/", ""}, ProxyCase{"::1 direct", kHTTP, "ws://[::1]:80/", ""},
        ProxyCase{"mapped loopback direct", kHTTP, "ws://[::ffff:127.0.0.1]/", ""},
        ProxyCase{"NO_PROXY *", noProxy("*"), "wss://signal.test/", ""},
        ProxyCase{"NO_PROXY name itself", noProxy("signal.test"), "wss://signal.test/", ""},
        ProxyCase{"NO_PROXY name's subdomain", noProxy("signal.test"), "wss://a.signal.test/", ""},
        ProxyCase{"NO_PROXY not a longer name", noProxy("signal.test"), "wss://xsignal.test/", "p.test:2"},
        ProxyCase{"NO_PROXY .name not the name", noProxy(".signal.test"), "wss://signal.test/", "p.test:2"},
        ProxyCase{"NO_PROXY .name subdomain", noProxy(".signal.test"), "ws://a.b.signal.test/", ""},
        ProxyCase{"NO_PROXY *.name subdomain", noProxy("*.signal.test"), "ws://a.signal.test/", ""},
        ProxyCase{"NO_PROXY *.name not the name", noProxy("*.signal.test"), "ws://signal.test/", "p.test:1"},
        ProxyCase{"NO_PROXY name:port, same port", noProxy("signal.test:443"), "wss://signal.test/", ""},
        ProxyCase{"NO_PROXY name:port, other port", noProxy("signal.test:443"), "ws://signal.test/", "p.test:1"},
        ProxyCase{"NO_PROXY name:port, URL's port", noProxy("signal.test:443"), "ws://signal.test:443/", ""},
        ProxyCase{"NO_PROXY list, blanks and case", noProxy(" other.test , Signal.TEST "), "ws://SIGNAL.test/", ""},
        ProxyCase{"NO_PROXY empty entries", noProxy(",,"), "ws://signal.test/", "p.test:1"},
        ProxyCase{"NO_PROXY CIDR inside", noProxy("10.0.0.0/8"), "ws://10.1.2.3/", ""},
        ProxyCase{"NO_PROXY CIDR outside", noProxy("10.0.0.0/8"), "ws://11.0.0.1/", "p.test:1"},
        ProxyCase{"NO_PROXY IPv6 CIDR", noProxy("2001:db8::/32"), "ws://[2001:db8::5]/", ""},
        ProxyCase{"NO_PROXY IPv4 CIDR not IPv6", noProxy("10.0.0.0/8"), "ws://[2001:db8::5]/", "p.test:1"},
        ProxyCase{"NO_PROXY IP", noProxy("10.1.2.3"), "ws://10.1.2.3:9/", ""},
        ProxyCase{"NO_PROXY IP:port other port", noProxy("10.1.2.3:80"), "ws://10.1.2.3:9/", "p.test:1"},
        ProxyCase{"NO_PROXY [IPv6]:port", noProxy("[2001:db8::1]:443"), "wss://[2001:db8::1]/", ""},
        ProxyCase{"NO_PROXY other name", noProxy("other.test"), "ws://signal.test/", "p.test:1"}));

TEST(Proxy, CarriesDecodedUserInformation) {
  auto t = dialTarget("wss://signal.test/");
  ASSERT_TRUE(t.ok());
  auto p = proxyFor(*t.Value, ProxyEnv{"", "http://us%65r:p%40ss@proxy.test:3128", ""});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Scheme, "http");
  EXPECT_TRUE(p->HasUserInfo);
  EXPECT_EQ(p->User, "user");
  EXPECT_EQ(p->Password, "p@ss");
  auto socks = parseProxyURL("SOCKS5://proxy.test:1080");
  ASSERT_TRUE(socks.has_value());
  EXPECT_EQ(socks->Scheme, "socks5");
}

// Saves and restores the proxy variables around a test.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v)
        setenv(n.c_str(), v->c_str(), 1);
      else
        unsetenv(n.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, UpperCaseWinsOverLowerCase) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower-s:2", 1);
  setenv("no_proxy", "a.test", 1);
  ProxyEnv e = ProxyEnv::fromEnvironment();
  EXPECT_EQ(e.HTTPProxy, "http://upper:1");
  EXPECT_EQ(e.HTTPSProxy, "http://lower-s:2");
  EXPECT_EQ(e.NoProxy, "a.test");
  setenv("NO_PROXY", "b.test", 1);
  setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  e = ProxyEnv::fromEnvironment();
  EXPECT_EQ(e.NoProxy, "b.test");
  EXPECT_EQ(e.HTTPSProxy, "http://lower-s:2");
}

TEST_F(ProxyEnvironment, NothingSetMeansDirect) {
  ProxyEnv e = ProxyEnv::fromEnvironment();
  auto t = dialTarget("wss://signal.test/");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(proxyFor(*t.Value, e).has_value());
}

// ---------------------------------------------------------------------------

TEST(ConnectRequest, WithoutAndWithBasicAuthorisation) {
  ProxyURL plain{"http", "proxy.test", "3128", false, "", ""};
  EXPECT_EQ(connectRequest(plain, "signal.test:443"),
            "CONNECT signal.test:443 HTTP/1.1\r\nHost: signal.test:443\r\n\r\n");
  ProxyURL withUser{"http", "proxy.test", "3128", true, "Aladdin", "open sesame"};
  EXPECT_EQ(connectRequest(withUser, "[::1]:80"),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  ProxyURL userOnly{"http", "proxy.test", "3128", true, "u", ""};
  EXPECT_NE(connectRequest(userOnly, "h:1").find("Proxy-Authorization: Basic dTo=\r\n"), std::string::npos);
}

}  // namespace
}  // namespace farlook::host
