/*
 * Tests TCP connection helpers: ordering resolved addresses, trying them one at a time under a
 * time limit, and opening an HTTP CONNECT tunnel through a proxy. Each test runs its body through
 * run_io against local peers. These are an echo LoopbackServer, a ConnectProxy whose reply each
 * test chooses, a port that refuses, and a BlackHole listener on which a connect hangs. Errors
 * carry a code and a text that names the failing address or quotes the proxy's reply.
 */
#include "signal/tcp_connect.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "signal/testing/connect_proxy.hpp"
#include "signal/testing/loopback_server.hpp"
#include "tests/signal/run_io.hpp"

namespace molvex_signal {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ConnectProxy;
using testing::LoopbackServer;
using testing::run_io;
// as_tuple makes each awaited operation return its error code alongside the result instead of
// throwing, so the handler and the tests branch on ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A named endpoint: GCC 12 destroys a braced temporary passed to a coroutine twice.
ProxyEndpoint at(std::uint16_t port) { return ProxyEndpoint{"127.0.0.1", port}; }

// Echoes whatever arrives until the peer closes.
LoopbackServer::Handler echo() {
  // The handler owns the accepted socket; a read error, including end of stream when the peer
  // closes, ends the coroutine and releases the socket.
  return [](tcp::socket socket) -> asio::awaitable<void> {
    char buf[1024];
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      // Each chunk is written back in full before the next read.
      co_await asio::async_write(socket, asio::buffer(buf, n), kTuple);
    }
  };
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t refusing_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor is destroyed on return, leaving the port with no listener, so a connect to it is
  // refused.
  return a.local_endpoint().port();
}

// A listener that never accepts and whose backlog is full: further SYNs are dropped, so a connect
// neither succeeds nor fails until its limit.
struct BlackHole {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::deque<tcp::socket> fillers;
  BlackHole() {
    tcp::endpoint e(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(e.protocol());
    acceptor.bind(e);
    // A backlog of 0 lets the kernel queue only very few pending connections, which the four
    // fillers below can use up.
    acceptor.listen(0);
    for (int i = 0; i < 4; ++i) {
      // The initiating call sends the SYN at once; ioc never runs, so nothing waits on it.
      auto& s = fillers.emplace_back(ioc);
      // The handler never runs because ioc is never run; the deque keeps the sockets alive, so
      // their connects stay pending for the object's lifetime.
      s.async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
    }
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

TEST(OrderAddresses, Ipv4FirstThenIpv6InResolverOrder) {
  auto ep = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 1); };
  auto got = order_addresses({ep("::1"), ep("10.0.0.2"), ep("fe80::2"), ep("10.0.0.1")});
  std::vector<tcp::endpoint> want{ep("10.0.0.2"), ep("10.0.0.1"), ep("::1"), ep("fe80::2")};
  EXPECT_EQ(got, want);
  // address_text brackets IPv6 addresses so that the colon before the port is unambiguous.
  EXPECT_EQ(address_text(ep("::1")), "[::1]:1");
  EXPECT_EQ(address_text(ep("10.0.0.1")), "10.0.0.1:1");
}

TEST(TcpConnect, ConnectsToALiteralAddress) {
  LoopbackServer server(echo());
  run_io([&]() -> asio::awaitable<void> {
    auto got = co_await tcp_connect("127.0.0.1", server.port());
    EXPECT_TRUE(got) << got.error().text;
    if (got) {
      // The peer in the result is the endpoint that was actually connected.
      EXPECT_EQ(address_text(got->peer), "127.0.0.1:" + std::to_string(server.port()));
    }
  }());
}

TEST(TcpConnect, ResolvesNamesAndReachesTheIpv4Listener) {
  LoopbackServer server(echo());
  run_io([&]() -> asio::awaitable<void> {
    auto got = co_await tcp_connect("localhost", server.port());
    CO_ASSERT_TRUE(got, got.error().text);
    EXPECT_TRUE(got->peer.address().is_v4());
  }());
}

TEST(TcpConnect, RefusedAddressIsNamedInTheError) {
  auto port = refusing_port();
  run_io([&]() -> asio::awaitable<void> {
    auto got = co_await tcp_connect("127.0.0.1", port);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, asio::error::connection_refused);
    // The error text starts with the address and port, then a full-width colon, then the reason.
    EXPECT_TRUE(got.error().text.starts_with("127.0.0.1:" + std::to_string(port) + "：")) << got.error().text;
  }());
}

TEST(TcpConnect, SilentFirstAddressThenRefusedSecondReportsTheSecond) {
  BlackHole hole;
  auto refused = tcp::endpoint(asio::ip::make_address("127.0.0.1"), refusing_port());
  run_io([&]() -> asio::awaitable<void> {
    // The 200 ms limit bounds the wait on the silent address, so that it ends as a time-out rather
    // than hanging the test.
    ConnectLimits limits{std::chrono::milliseconds(200)};
    // Named vectors: GCC 12 miscompiles braced lists inside co_await expressions.
    std::vector<tcp::endpoint> silent{hole.endpoint()}, silent_then_refused{hole.endpoint(), refused}, empty;
    auto only_silent = co_await connect_in_order(silent, "h", limits);
    CO_ASSERT_FALSE(only_silent);
    EXPECT_EQ(only_silent.error().code, asio::error::timed_out);
    EXPECT_EQ(only_silent.error().text, address_text(hole.endpoint()) + "：连接超时");

    // When every address fails, the error reported is that of the last one tried, here the refusal
    // and not the earlier time-out.
    auto both = co_await connect_in_order(silent_then_refused, "h", limits);
    CO_ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, asio::error::connection_refused);
    EXPECT_TRUE(both.error().text.starts_with(address_text(refused) + "：")) << both.error().text;

    // An empty address list fails without any connect attempt, and the text names the host that
    // was passed in.
    auto none = co_await connect_in_order(empty, "nowhere.example", limits);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "nowhere.example 没有解析到地址");
  }());
}

TEST(ProxyTunnel, RequestTextBracketsIpv6Targets) {
  // The CONNECT line and the Host header carry the same host:port, and IPv6 literals are bracketed
  // in both.
  EXPECT_EQ(connect_request_text("example.com", 443),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(connect_request_text("::1", 8443),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ProxyTunnel, TunnelsToTheTargetAndLeavesBytesAfterTheHeaderUnread) {
  LoopbackServer target(echo());
  // The proxy appends five bytes right after its success reply; the tunnel must stop reading at
  // the end of the header so that these bytes remain for the caller.
  ConnectProxy proxy([](const std::string&) { return ConnectProxy::established() + "EARLY"; });
  run_io([&]() -> asio::awaitable<void> {
    auto got = co_await proxy_connect_tunnel(at(proxy.port()), "127.0.0.1", target.port());
    CO_ASSERT_TRUE(got, got.error().text);
    char early[5];
    // async_read fills the whole 5-byte buffer, so getting "EARLY" proves that the bytes were left
    // unread on the socket.
    auto [ec, n] = co_await asio::async_read(*got, asio::buffer(early), kTuple);
    EXPECT_EQ(std::string(early, n), "EARLY");
    co_await asio::async_write(*got, asio::buffer(std::string("ping")), kTuple);
    char echoed[4];
    auto [ec2, n2] = co_await asio::async_read(*got, asio::buffer(echoed), kTuple);
    EXPECT_EQ(std::string(echoed, n2), "ping");
  }());
  // requests() is read after run_io returns, once the coroutine and the proxy exchange are done.
  ASSERT_EQ(proxy.requests().size(), 1u);
  auto p = std::to_string(target.port());
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ProxyTunnel, ProxyRepliesTable) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> error;  // nothing: the tunnel is accepted
  };
  // The 19 bytes, 8170 filler bytes and the 4-byte blank-line end make a complete header of
  // exactly 8193 bytes, which is accepted. With "xxxx" in place of the end, 8193 bytes arrive
  // without a terminator and are rejected as too long.
  const std::string filler(8193 - 4 - 19, 'x');  // "HTTP/1.1 200 OK\r\nX:" is 19 bytes
  // Only status 200 is accepted, on HTTP/1.0 or 1.1. A refusal quotes the status line, with
  // invalid bytes replaced in the quoted text, and a close before the blank line has its own
  // message.
  const Case cases[] = {
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", std::nullopt},
      {"204 is not 200", "HTTP/1.1 204 No Content\r\n\r\n", "代理拒绝 CONNECT：HTTP/1.1 204 No Content"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "代理拒绝 CONNECT：HTTP/1.1 407 Proxy Authentication Required"},
      {"garbage", "\xff\xfe\r\n\r\n", "代理拒绝 CONNECT：\xef\xbf\xbd\xef\xbf\xbd"},
      {"8193 bytes ending the header", "HTTP/1.1 200 OK\r\nX:" + filler + "\r\n\r\n", std::nullopt},
      {"8193 bytes without its end", "HTTP/1.1 200 OK\r\nX:" + filler + "xxxx", "代理响应头过长"},
      {"closed early", "HTTP/1.1 200 OK\r\n", "代理在 CONNECT 响应前关闭了连接"},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy([&](const std::string&) { return c.reply; });
    run_io([&]() -> asio::awaitable<void> {
      auto got = co_await proxy_connect_tunnel(at(proxy.port()), "192.0.2.1", 443);
      if (!c.error) {
        EXPECT_TRUE(got) << c.what << ": " << got.error().text;
      } else {
        EXPECT_FALSE(got) << c.what;
        if (!got) {
          EXPECT_EQ(got.error().text, *c.error) << c.what;
        }
      }
    }());
  }
}

// Counted failure: the proxy closes after N bytes of an otherwise good reply.
TEST(ProxyTunnel, EveryCutOfTheReplyFails) {
  // Every prefix shorter than the full reply, from zero bytes up, must fail with the closed-early
  // message and never be accepted as a tunnel.
  const std::string reply = ConnectProxy::established();
  for (std::size_t n = 0; n < reply.size(); ++n) {
    ConnectProxy proxy([&](const std::string&) { return reply.substr(0, n); });
    run_io([&]() -> asio::awaitable<void> {
      auto got = co_await proxy_connect_tunnel(at(proxy.port()), "192.0.2.1", 443);
      CO_ASSERT_FALSE(got, "cut at " << n);
      EXPECT_EQ(got.error().text, "代理在 CONNECT 响应前关闭了连接") << "cut at " << n;
    }());
  }
}

TEST(ProxyTunnel, UnreachableProxyAndUnsafeTargetFail) {
  auto port = refusing_port();
  run_io([&]() -> asio::awaitable<void> {
    // When the proxy cannot be reached, its socket error code is passed on, here connection
    // refused.
    auto got = co_await proxy_connect_tunnel(at(port), "example.com", 443);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, asio::error::connection_refused);
    // A target with a line end would add headers to the CONNECT request.
    auto injected = co_await proxy_connect_tunnel(at(port), "a\r\nX-Evil: 1", 443);
    CO_ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().text, "目标主机名无效");
  }());
}

}  // namespace
}  // namespace molvex_signal
