#include "signal/http_get.hpp"

#include <map>

#include <gtest/gtest.h>

#include "signal/testing/connect_proxy.hpp"
#include "signal/tls_context.hpp"
#include "signal/testing/scripted_http_server.hpp"
#include "signal/testing/test_pki.hpp"
#include "tests/signal/run_io.hpp"

namespace molvex_signal {
namespace {

namespace asio = boost::asio;
using testing::ConnectProxy;
using testing::request_path;
using testing::ScriptedHttpServer;

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

HttpGetOptions no_proxy() {
  HttpGetOptions o;
  o.detect_proxy = [](const std::string&) { return std::optional<ProxyEndpoint>(); };
  o.limits.per_address = std::chrono::milliseconds(500);
  return o;
}

Expected<std::string, std::string> get(const std::string& url, std::uint64_t max_body = 1000,
                                       HttpGetOptions options = no_proxy()) {
  using R = Expected<std::string, std::string>;
  std::optional<R> result;
  testing::run_io([&]() -> asio::awaitable<void> {
    result.emplace(co_await http_get(url, max_body, options));
  }());
  return result ? *result : R(unexpected(std::string("did not finish")));
}

std::string text(const Expected<std::string, std::string>& r) { return r ? "body:" + r.value() : r.error(); }

// Every test trusts only its own CA, through SSL_CERT_FILE as the system store would be configured.
class HttpGet : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::TestCa ca_ = testing::make_test_ca(dir_.path(), "good");
  testing::TestLeaf leaf_ = testing::make_test_leaf(ca_, dir_.path(), "server", {"localhost", "127.0.0.1", "::1"});
  testing::ScopedEnv trust_{"SSL_CERT_FILE", ca_.cert_file.string()};
  testing::ScopedEnv no_dir_{"SSL_CERT_DIR", dir_.path().string()};
};

TEST_F(HttpGet, PlainRequestIsExactlyTheMinimalOne) {
  ScriptedHttpServer server([](const std::string&) { return ok("{\"v\":1}"); });
  auto port = std::to_string(server.port());
  EXPECT_EQ(text(get("http://127.0.0.1:" + port + "/m.json?x=1#frag")), "body:{\"v\":1}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /m.json?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nUser-Agent: molvex-update-check\r\nAccept: application/json\r\n"
                                      "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpGet, Ipv6LiteralGoesInBracketsIntoTheHostHeader) {
  ScriptedHttpServer server([](const std::string&) { return ok("six"); }, leaf_, "::1");
  auto port = std::to_string(server.port());
  EXPECT_EQ(text(get("https://[::1]:" + port + "/")), "body:six");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos);
}

TEST_F(HttpGet, TlsVerifiesChainAndName) {
  ScriptedHttpServer good([](const std::string&) { return ok("trusted"); }, leaf_);
  auto port = std::to_string(good.port());
  EXPECT_EQ(text(get("https://localhost:" + port + "/")), "body:trusted");
  EXPECT_EQ(text(get("https://127.0.0.1:" + port + "/")), "body:trusted");
  // SNI carries names only (never an address literal); ALPN is http/1.1 either way.
  auto seen = good.tls_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server_name, "localhost");
  EXPECT_EQ(seen[1].server_name, "");
  EXPECT_EQ(seen[0].alpn, "http/1.1");
  EXPECT_EQ(seen[1].alpn, "http/1.1");

  // A chain from a CA nobody trusts, and a trusted chain for another name: both refused, never
  // retried without verification.
  auto rogue_ca = testing::make_test_ca(dir_.path(), "rogue");
  ScriptedHttpServer rogue([](const std::string&) { return ok("x"); },
                           testing::make_test_leaf(rogue_ca, dir_.path(), "rogue-server", {"localhost", "127.0.0.1"}));
  ScriptedHttpServer other([](const std::string&) { return ok("x"); },
                           testing::make_test_leaf(ca_, dir_.path(), "other", {"other.example"}));
  for (auto p : {rogue.port(), other.port()}) {
    auto got = get("https://127.0.0.1:" + std::to_string(p) + "/");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("TLS 握手失败：")) << got.error();
  }
  EXPECT_TRUE(rogue.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

TEST(TlsServerName, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"example.com", "example.com"},  {"example.com.", "example.com"}, {"a-b.c_d.e", "a-b.c_d.e"},
      {"127.0.0.1", "127.0.0.1"},      {"::1", "::1"},                  {"-a.com", std::nullopt},
      {"a-.com", std::nullopt},        {"a..com", std::nullopt},        {"", std::nullopt},
      {"a b", std::nullopt},           {"example.com..", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(tls_server_name(host), want) << host;
}

TEST_F(HttpGet, UnusableUrlsAreRefused) {  EXPECT_EQ(text(get("https://a b/")), "地址无效");
  EXPECT_EQ(text(get("https://user:pw@localhost/")), "地址无效");
  EXPECT_EQ(text(get("ftp://localhost/")), "地址无效");
}

TEST_F(HttpGet, RedirectsTable) {
  // The server answers by path; "{p}" stands for its own port, "{t}" for a TLS server's.
  ScriptedHttpServer secure([](const std::string&) { return ok("secure"); }, leaf_);
  struct Case {
    const char* what;
    std::map<std::string, std::string> routes;
    bool tls;
    std::string want;
  };
  const Case cases[] = {
      {"three redirects are followed",
       {{"/", redirect("/1")}, {"/1", redirect("/2#x")}, {"/2", redirect("//127.0.0.1:{p}/3")}, {"/3", ok("end")}},
       true, "body:end"},
      {"a fourth is too many",
       {{"/", redirect("/1")}, {"/1", redirect("/2")}, {"/2", redirect("/3")}, {"/3", redirect("/4")}, {"/4", ok("x")}},
       false, "跳转次数过多"},
      {"https to http refused", {{"/", redirect("http://127.0.0.1:{p}/")}}, true, "拒绝从 https 跳转到 http"},
      {"http to https allowed", {{"/", redirect("https://localhost:{t}/")}}, false, "body:secure"},
      {"no location", {{"/", "HTTP/1.1 301 Moved\r\n\r\n"}}, false, "跳转没有 Location"},
      {"empty location", {{"/", "HTTP/1.1 307 Moved\r\nLocation:  \r\n\r\n"}}, false, "跳转地址无效"},
      {"space inside a path", {{"/", redirect("/a b")}}, false, "跳转地址无效"},
      {"control character inside a path", {{"/", redirect("/a\x01" "b")}}, false, "跳转地址无效"},
      {"C1 control inside a path", {{"/", redirect("/a\u0085b")}}, false, "跳转地址无效"},
      {"user information", {{"/", redirect("http://u:p@127.0.0.1:{p}/")}}, false, "跳转地址无效"},
      {"304 is not success", {{"/", "HTTP/1.1 304 Not Modified\r\n\r\n"}}, false, "HTTP 304"},
      {"404", {{"/", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"}}, false, "HTTP 404"},
  };
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    ScriptedHttpServer server(
        [&](const std::string& request) {
          auto it = c.routes.find(request_path(request));
          std::string answer = it == c.routes.end() ? "HTTP/1.1 500 No\r\n\r\n" : it->second;
          if (auto at = answer.find("{p}"); at != std::string::npos) answer.replace(at, 3, std::to_string(port));
          if (auto at = answer.find("{t}"); at != std::string::npos)
            answer.replace(at, 3, std::to_string(secure.port()));
          return answer;
        },
        c.tls ? std::optional(leaf_) : std::nullopt);
    port = server.port();
    auto got = text(get(std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
  }
}

TEST_F(HttpGet, BodiesAndLimitsTable) {
  struct Case {
    const char* what;
    std::string response;
    std::uint64_t max_body;
    std::string want;
  };
  const Case cases[] = {
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\n\r\n", 10,
       "body:abc"},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", 10, "body:all of it"},
      {"exactly max body", ok("12345"), 5, "body:12345"},
      {"one byte more", ok("123456"), 5, "响应过大"},
      {"hostile length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 5, "Content-Length 无效"},
      {"hostile chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffffffffffff\r\n", 5,
       "响应过大"},
      // Past max_body + 16384 bytes the read stops, whatever the headers say.
      {"endless stream", "HTTP/1.1 200 OK\r\n\r\n" + std::string(16384 + 6, 'z'), 5, "响应过大"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const std::string&) { return c.response; });
    auto got = text(get("http://127.0.0.1:" + std::to_string(server.port()) + "/", c.max_body));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Counted failure: the server closes after N bytes of its answer. Every cut is an error until the
// body is whole; none crashes or returns a wrong body. Over TLS the cut also lacks close_notify.
TEST_F(HttpGet, EveryCutOfTheResponseFailsCleanly) {
  const std::string full = ok("{\"version\":\"1.0\"}");
  for (bool tls : {false, true}) {
    for (std::size_t n = 0; n <= full.size(); n += (tls ? 7 : 1)) {
      ScriptedHttpServer server([&](const std::string&) { return full.substr(0, n); },
                                tls ? std::optional(leaf_) : std::nullopt);
      auto got = get(std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(server.port()) + "/");
      if (n == full.size()) {
        EXPECT_EQ(text(got), "body:{\"version\":\"1.0\"}");
      }
      else EXPECT_FALSE(got) << "cut at " << n << ": " << text(got);
    }
  }
}

TEST_F(HttpGet, GoesThroughTheProxyAndFallsBackToDirect) {
  ScriptedHttpServer server([](const std::string&) { return ok("via proxy"); });
  ConnectProxy proxy;
  proxy.route_all_to(server.port());
  auto options = no_proxy();
  auto proxy_port = proxy.port();
  options.detect_proxy = [proxy_port](const std::string& host) {
    EXPECT_EQ(host, "update.example");
    return std::optional(ProxyEndpoint{"127.0.0.1", proxy_port});
  };
  EXPECT_EQ(text(get("http://Update.Example:8080/m", 100, options)), "body:via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT update.example:8080 HTTP/1.1\r\n"));
  EXPECT_NE(server.requests().at(0).find("\r\nHost: update.example:8080\r\n"), std::string::npos);

  // TLS runs inside the tunnel, checked against the name the URL gave.
  ScriptedHttpServer secure([](const std::string&) { return ok("tunnelled tls"); },
                            testing::make_test_leaf(ca_, dir_.path(), "update", {"update.example"}));
  proxy.route_all_to(secure.port());
  EXPECT_EQ(text(get("https://update.example/m", 100, options)), "body:tunnelled tls");
  EXPECT_EQ(proxy.requests().at(1), "CONNECT update.example:443 HTTP/1.1\r\nHost: update.example:443\r\n"
                                    "Proxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_NE(secure.requests().at(0).find("\r\nHost: update.example\r\n"), std::string::npos);

  // A proxy that refuses: the direct attempt follows, and its error (not the proxy's) is the result.
  ConnectProxy refusing([](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); });
  auto refusing_port = refusing.port();
  options.detect_proxy = [refusing_port](const std::string&) {
    return std::optional(ProxyEndpoint{"127.0.0.1", refusing_port});
  };
  auto got = get("http://127.0.0.2:9/", 100, options);  // loopback: nothing listens there
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("127.0.0.2:9：")) << got.error();

  // Loopback targets never ask for a proxy.
  options.detect_proxy = [](const std::string&) -> std::optional<ProxyEndpoint> {
    ADD_FAILURE() << "asked for a proxy";
    return std::nullopt;
  };
  EXPECT_EQ(text(get("http://127.0.0.1:" + std::to_string(server.port()) + "/", 100, options)), "body:via proxy");
}

}  // namespace
}  // namespace molvex_signal

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace molvex_signal {
namespace {

TEST(ProbeProxy, RunsOffTheCallingThreadAndSwallowsFailures) {
  std::thread::id caller, worker;
  std::optional<ProxyEndpoint> found, failed = ProxyEndpoint{"x", 1};
  testing::run_io([&]() -> asio::awaitable<void> {
    caller = std::this_thread::get_id();
    found = co_await probe_proxy("h", [&](const std::string& host) {
      worker = std::this_thread::get_id();
      return std::optional(ProxyEndpoint{host, 8});
    });
    failed = co_await probe_proxy("h", [](const std::string&) -> std::optional<ProxyEndpoint> {
      throw std::runtime_error("detection broke");
    });
  }());
  EXPECT_NE(caller, worker);
  EXPECT_EQ(found, (ProxyEndpoint{"h", 8}));
  EXPECT_EQ(failed, std::nullopt);
}

asio::awaitable<void> probe_once(DetectProxyFn detect) { (void)co_await probe_proxy("h", std::move(detect)); }

// The program may quit, destroying its runtime, while a connection attempt still waits for the
// desktop's proxy setting: the answer that comes afterwards must touch nothing of that runtime.
TEST(ProbeProxy, AnAnswerAfterItsRuntimeIsGoneTouchesNothing) {
  std::promise<void> entered;
  std::promise<void> go_on;
  auto token = std::make_shared<int>(0);  // held by the detection: gone once it has ended
  std::weak_ptr<int> detection_alive = token;
  {
    auto ioc = std::make_unique<asio::io_context>();
    asio::co_spawn(asio::make_strand(*ioc),
                   probe_once([&, token, go = go_on.get_future().share()](const std::string&) {
                     entered.set_value();
                     go.wait();
                     return std::optional(ProxyEndpoint{"p", 1});
                   }),
                   asio::detached);
    token.reset();
    std::thread runner([&] { ioc->run(); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ioc->stop();
    runner.join();
  }  // the runtime is destroyed with the probe's frame
  go_on.set_value();
  for (int i = 0; i < 1000 && !detection_alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(detection_alive.expired());
  // Whatever the pool thread does next runs now; under the address checker, a touch of the freed
  // runtime is reported here (or at the latest when the pool is joined at exit).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace molvex_signal
