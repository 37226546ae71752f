#include "signal/proxy.hpp"
#include "signal/testing/test_pki.hpp"

#include <map>

#include <gtest/gtest.h>

namespace molvex_signal {
namespace {

using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;

TEST(ParseHostPort, Table) {
  struct Case {
    const char* text;
    HostPort want;
  };
  const Case cases[] = {
      {"example.com", std::pair{"example.com", 80}},
      {"example.com:8080", std::pair{"example.com", 8080}},
      {"example.com:+8080", std::pair{"example.com", 8080}},
      {"[::1]:9000", std::pair{"::1", 9000}},
      {"[::1]", std::pair{"::1", 80}},
      {"[]", std::pair{"", 80}},
      {"::1", std::pair{"::1", 80}},  // unbracketed IPv6: all host, default port
      {"fe80::1:443", std::pair{"fe80::1:443", 80}},
      {":8080", std::pair{"", 8080}},
      {"host:0", std::pair{"host", 0}},
      {"host:65535", std::pair{"host", 65535}},
      {"", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
      {"host: 80", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.text, 80), c.want) << c.text;
}

TEST(ProxyBypassed, Table) {
  struct Case {
    const char* host;
    std::vector<std::string> rules;
    bool want;
  };
  const Case cases[] = {
      // Local hosts never take a proxy, whatever the rules.
      {"localhost.", {}, true},
      {"LOCALHOST", {}, true},
      {"127.0.0.5", {}, true},
      {"::1", {}, true},
      {"example.com", {}, false},
      {"anything.example", {"*"}, true},
      {"intranet", {"<local>"}, true},
      {"intranet.corp", {"<local>"}, false},
      {"d.com", {"*.d.com"}, true},
      {"a.b.d.com", {"*.d.com"}, true},
      {"xd.com", {"*.d.com"}, false},
      {"a.d.com", {".d.com"}, true},
      {"d.com", {".d.com"}, false},
      {"d.com", {"d.com"}, true},
      {"a.d.com", {"d.com"}, true},
      {"ad.com", {"d.com"}, false},
      {"10.0.3.4", {"10.0.*"}, true},
      {"10.1.3.4", {"10.0.*"}, false},
      {"A.D.COM.", {" D.com "}, true},  // host and rule are trimmed and lower-cased
      {"x.com", {"", "  ", "y.com"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_bypassed(c.host, c.rules), c.want) << c.host;
}

ProxySources env_only(std::map<std::string, std::string> vars, std::optional<std::string> system = std::nullopt) {
  ProxySources s;
  s.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  s.system_settings = [system] { return system; };
  return s;
}

const char* kSystemProxy =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "  }\n"
    "  HTTPSEnable : 1\n"
    "  HTTPSPort : 3128\n"
    "  HTTPSProxy : sys.proxy\n"
    "}\n";

TEST(DetectProxy, EnvironmentTable) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Vars vars;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"scheme, user info, port and path", {{"HTTPS_PROXY", " http://u:p@Proxy.example:8080/x/y "}},
       ProxyEndpoint{"Proxy.example", 8080}},
      {"no port", {{"HTTPS_PROXY", "proxy.example"}}, ProxyEndpoint{"proxy.example", 80}},
      {"scheme in capitals", {{"HTTPS_PROXY", "HTTP://p:1"}}, ProxyEndpoint{"p", 1}},
      {"other scheme skipped", {{"HTTPS_PROXY", "socks5://s:1080"}, {"ALL_PROXY", "a:3"}}, ProxyEndpoint{"a", 3}},
      {"empty first variable", {{"HTTPS_PROXY", ""}, {"https_proxy", "lower:9"}}, ProxyEndpoint{"lower", 9}},
      {"bad port skipped", {{"HTTPS_PROXY", "p:x"}, {"all_proxy", "q:7"}}, ProxyEndpoint{"q", 7}},
      {"empty host skipped", {{"HTTPS_PROXY", ":8080"}}, std::nullopt},
      {"invalid text counts as unset", {{"HTTPS_PROXY", "\xff\xfe:1"}, {"https_proxy", "ok:2"}}, ProxyEndpoint{"ok", 2}},
      {"bracketed IPv6", {{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, ProxyEndpoint{"fd00::1", 3128}},
      {"NO_PROXY match", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.com;target.example.com"}}, std::nullopt},
      {"NO_PROXY first, no_proxy ignored", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "*"}},
       ProxyEndpoint{"p", 1}},
      {"no_proxy used without NO_PROXY", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "x,\t.example.com"}}, std::nullopt},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_proxy("target.example.com", env_only(c.vars)), c.want) << c.what;
}

TEST(DetectProxy, SystemSettingsAreConsultedAfterTheEnvironment) {
  // NO_PROXY=* exempts the host from the environment proxies only: the system proxy still applies.
  auto s = env_only({{"HTTPS_PROXY", "env:1"}, {"NO_PROXY", "*"}}, kSystemProxy);
  EXPECT_EQ(detect_proxy("example.com", s), (ProxyEndpoint{"sys.proxy", 3128}));
  // Exempt by the system's own exception list.
  EXPECT_EQ(detect_proxy("printer.local", s), std::nullopt);
  // Local hosts are exempt under both.
  EXPECT_EQ(detect_proxy("localhost", s), std::nullopt);
  // The environment wins when it offers a proxy.
  EXPECT_EQ(detect_proxy("example.com", env_only({{"HTTPS_PROXY", "env:1"}}, kSystemProxy)),
            (ProxyEndpoint{"env", 1}));
}

TEST(ScutilText, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"enabled", kSystemProxy, ProxyEndpoint{"sys.proxy", 3128}},
      {"disabled", "HTTPSEnable : 0\nHTTPSProxy : p\nHTTPSPort : 1\n", std::nullopt},
      {"no port", "HTTPSEnable : 1\nHTTPSProxy : p\n", std::nullopt},
      {"port not a number", "HTTPSEnable : 1\nHTTPSProxy : p\nHTTPSPort : 80x\n", std::nullopt},
      {"empty host", "HTTPSEnable : 1\nHTTPSProxy : \nHTTPSPort : 1\n", std::nullopt},
      {"later line wins", "HTTPSEnable : 1\nHTTPSProxy : a\nHTTPSProxy : b\nHTTPSPort : 2\n", ProxyEndpoint{"b", 2}},
      {"host kept as written", "HTTPSEnable : 1\nHTTPSProxy : http://p:9\nHTTPSPort : 2\n",
       ProxyEndpoint{"http://p:9", 2}},
      {"CRLF lines", "HTTPSEnable : 1\r\nHTTPSProxy : p\r\nHTTPSPort : 5\r\n", ProxyEndpoint{"p", 5}},
      // A key inside the exception list is a rule, not a setting.
      {"exception list swallows keys",
       "ExceptionsList : <array> {\n0 : HTTPSEnable : 1\n}\nHTTPSProxy : p\nHTTPSPort : 1\n", std::nullopt},
      {"exempted", "ExceptionsList : <array> {\n 0 : *.example.com\n}\nHTTPSEnable : 1\nHTTPSProxy : p\nHTTPSPort : 1\n",
       std::nullopt},
      {"garbage", "\xff\xfe nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_from_scutil_text("www.example.com", c.text), c.want) << c.what;
}

TEST(GsettingsFeed, ManualProxyReadsThroughTheScutilParser) {
  auto text = scutil_text_from_gsettings("'manual'\n", "'proxy.lan'\n", "3128\n", "['localhost', '*.lan', 'intra']\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(proxy_from_scutil_text("example.com", *text), (ProxyEndpoint{"proxy.lan", 3128}));
  EXPECT_EQ(proxy_from_scutil_text("files.lan", *text), std::nullopt);
  EXPECT_EQ(proxy_from_scutil_text("intra", *text), std::nullopt);
}

TEST(GsettingsFeed, Table) {
  struct Case {
    const char* what;
    const char* mode;
    const char* host;
    const char* port;
    const char* ignore;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"mode none", "'none'", "'p'", "3128", "@as []", std::nullopt},
      {"mode auto", "'auto'", "'p'", "3128", "[]", std::nullopt},
      {"port 0 means unset", "'manual'", "'p'", "0", "[]", std::nullopt},
      {"empty host", "'manual'", "''", "3128", "[]", std::nullopt},
      {"typed port", "'manual'", "'p'", "int32 8080", "@as []", ProxyEndpoint{"p", 8080}},
      {"escaped quote", "'manual'", "'p\\'q'", "1", "[]", ProxyEndpoint{"p'q", 1}},
      // A line end inside a value must not forge settings lines.
      {"line end in host", "'manual'", "'p\nHTTPSPort : 9'", "0", "[]", std::nullopt},
      {"unreadable list", "'manual'", "'p'", "1", "['a', ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = scutil_text_from_gsettings(c.mode, c.host, c.port, c.ignore);
    auto got = text ? proxy_from_scutil_text("example.com", *text) : std::nullopt;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace molvex_signal

namespace molvex_signal {
namespace {

// The real feed: gsettings with the in-memory backend reports GNOME's defaults (mode 'none'), so
// the desktop offers no proxy; without the tool or its schema the answer is the same.
TEST(GsettingsFeed, DefaultsOfferNoProxy) {
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  auto text = gsettings_proxy_settings();
  if (text) {
    EXPECT_NE(text->find("HTTPSEnable : 0"), std::string::npos) << *text;
    EXPECT_NE(text->find(" : ::1\n"), std::string::npos) << *text;
  }
  ProxySources sources;
  sources.system_settings = [] { return gsettings_proxy_settings(); };
  EXPECT_EQ(detect_proxy("example.com", sources), std::nullopt);
}

}  // namespace
}  // namespace molvex_signal
