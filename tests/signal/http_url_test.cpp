#include "signal/http_url.hpp"

#include <gtest/gtest.h>

namespace molvex_signal {
namespace {

TEST(HttpParseUrl, Table) {
  struct Case {
    const char* text;
    std::optional<HttpUrl> want;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", HttpUrl{"example.com", 443, "/", true}},
      {"  http://h/a/b?c=d#frag \u3000", HttpUrl{"h", 80, "/a/b?c=d", false}},
      {"https://[::1]:8443/m.json", HttpUrl{"::1", 8443, "/m.json", true}},
      {"https://[::1]", HttpUrl{"::1", 443, "/", true}},
      {"http://h:+81", HttpUrl{"h", 81, "/", false}},
      {"http://h:0/", HttpUrl{"h", 0, "/", false}},
      {"http://h?x=1", HttpUrl{"h", 80, "/?x=1", false}},
      {"http://h/%zz", HttpUrl{"h", 80, "/%zz", false}},  // the path is not checked further
      {"https://h:65536", std::nullopt},
      {"https://h:", std::nullopt},
      {"https://h:+", std::nullopt},
      {"https://:80", std::nullopt},
      {"https://a:b:80", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://user:pw@h/", std::nullopt},
      {"https://h/a b", std::nullopt},
      {"https://h/a\r\nX-Injected: 1", std::nullopt},
      {"https://h/a\u0085b", std::nullopt},  // C1 control (at the ends it is trimmed as whitespace)
      {"https://h/\x7f", std::nullopt},
      {"https://h/\xff", std::nullopt},  // not UTF-8
      {"ftp://h/", std::nullopt},
      {"https://", std::nullopt},
      {"https://#x", std::nullopt},
      {"https:///path", std::nullopt},
      {"h/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_parse_url(c.text), c.want) << c.text;
}

TEST(HttpHostHeader, DefaultPortsAreLeftOut) {
  EXPECT_EQ(http_host_header("h", 443, true), "h");
  EXPECT_EQ(http_host_header("h", 80, false), "h");
  EXPECT_EQ(http_host_header("h", 443, false), "h:443");
  EXPECT_EQ(http_host_header("::1", 8443, true), "[::1]:8443");
  EXPECT_EQ(http_host_header("::1", 443, true), "[::1]");
}

TEST(MaskUrlUserinfo, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://user:secret@host:8443/ws", "wss://***@host:8443/ws"},
      {"wss://a@b@host/x@y", "wss://***@host/x@y"},  // only the authority is masked
      {"ws://host/path?q=a@b", "ws://host/path?q=a@b"},
      {"ws://host", "ws://host"},
      {"user:pw@host", "***@host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_url_userinfo(in), want) << in;
}

TEST(ParseServerUrl, Table) {
  struct Want {
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  const std::pair<const char*, std::optional<Want>> cases[] = {
      {"WSS://Host:8443/path", Want{true, "Host", 8443, "Host:8443", "/path"}},
      {"wss://name:pw@signal.example", Want{true, "signal.example", 443, "signal.example", "/"}},
      {"ws://[::1]:9000/x?y#z", Want{false, "::1", 9000, "[::1]:9000", "/x?y"}},
      {"ws://h?q", Want{false, "h", 80, "h", "/?q"}},
      {"ws://h:", std::nullopt},
      {"wss://", std::nullopt},
      {"http://h", std::nullopt},
      {"ws://h/a\r\nX: y", std::nullopt},
      {"ws://h /", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_server_url(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!got) continue;
    EXPECT_EQ(got->tls, want->tls) << text;
    EXPECT_EQ(got->host, want->host) << text;
    EXPECT_EQ(got->port, want->port) << text;
    EXPECT_EQ(got->host_header, want->host_header) << text;
    EXPECT_EQ(got->target, want->target) << text;
  }
}

}  // namespace
}  // namespace molvex_signal
