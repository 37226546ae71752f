/*
 * Fetches a URL with HTTP/1.1 GET, following redirects. On each pass, fetch_once opens a route: a
 * tunnel through the detected proxy unless the host is loopback, falling back to a direct
 * connection. For https it wraps the socket in TLS, sends one request and reads until the peer
 * closes. http_read_response then splits the raw bytes into status, headers and body. Redirects
 * move to the Location target, any 2xx returns the body, and other outcomes become an error text.
 */
#include "signal/http_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "signal/http_response.hpp"
#include "signal/http_url.hpp"
#include "signal/proxy_probe.hpp"
#include "signal/tls_context.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "molvex_signal::http";
constexpr int kMaxRequests = 4;  // the first request and three redirects
constexpr std::size_t kReadChunk = 8192;
// Extra room on top of max_body for the status line and headers, because exchange limits the whole
// raw response rather than the body alone.
constexpr std::uint64_t kHeaderAllowance = 16384;

using TextResult = Expected<std::string, std::string>;

// Loopback hosts skip proxy detection: "localhost", any IPv4 address whose first byte is 127, and
// IPv6 ::1. A name that is not an IP literal is not direct here.
bool always_direct(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<IoResult<tcp::socket>> open_route(const HttpUrl& url, const HttpGetOptions& options) {
  if (!always_direct(url.host)) {
    if (auto proxy = co_await probe_proxy(url.host, options.detect_proxy)) {
      auto tunnel = co_await proxy_connect_tunnel(*proxy, url.host, url.port, options.limits);
      if (tunnel) co_return std::move(tunnel.value());
      molvex_core::log::info(kLogTarget, "[update] 经系统代理 {}:{} 连接失败（{}），改直连", proxy->host, proxy->port,
                             tunnel.error().text);
    }
  }
  // Reached when no proxy applies or the tunnel failed (that failure is logged above). A direct
  // failure is the final error.
  auto direct = co_await tcp_connect(url.host, url.port, options.limits);
  if (!direct) co_return unexpected(std::move(direct.error()));
  co_return std::move(direct->socket);
}

template <class Stream>
asio::awaitable<TextResult> exchange(Stream& stream, const std::string& request, std::uint64_t max_body) {
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return unexpected(write_error.message());
  // Saturates instead of wrapping: with max_body = UINT64_MAX - 100 the sum would overflow, so the
  // limit becomes UINT64_MAX.
  const std::uint64_t limit =
      max_body > UINT64_MAX - kHeaderAllowance ? UINT64_MAX : max_body + kHeaderAllowance;
  std::string buffer;
  char chunk[kReadChunk];
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk, n);
    // The limit is tested after every chunk on headers plus body, so memory use stops at most one
    // chunk past it.
    if (buffer.size() > limit) co_return unexpected("响应过大");
    // A TLS peer may close without close_notify: that is the end of the response too.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) break;
    if (ec) co_return unexpected(ec.message());
  }
  // The whole response is returned only at end of stream, which the Connection: close request
  // guarantees will come from a conforming server.
  co_return buffer;
}

asio::awaitable<TextResult> fetch_once(const HttpUrl& url, std::uint64_t max_body, const HttpGetOptions& options) {
  auto socket = co_await open_route(url, options);
  if (!socket) co_return unexpected(socket.error().text);
  // The Host value leaves out the port when it is the scheme's default.
  std::string request = http_request_text(url.path, http_host_header(url.host, url.port, url.tls));
  if (!url.tls) co_return co_await exchange(socket.value(), request, max_body);

  auto server_name = tls_server_name(url.host);
  // A host that tls_server_name refuses ends the fetch before any TLS bytes are sent.
  if (!server_name) co_return unexpected("主机名无效");
  auto tls = make_client_tls_context();
  if (!tls) co_return unexpected(tls.error());
  ssl::stream<tcp::socket> stream(std::move(socket.value()), *tls.value());
  // A non-empty result from bind_tls_peer is an error text; the handshake only starts after the
  // peer name is bound.
  if (auto failed = bind_tls_peer(stream.native_handle(), *server_name)) co_return unexpected(*failed);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(fmt::format("TLS 握手失败：{}", ec.message()));
  co_return co_await exchange(stream, request, max_body);
}

// The next URL for a Location value, or nothing when it does not parse or is unsafe.
std::optional<HttpUrl> redirect_target(const HttpUrl& current, std::string_view location) {
  location = trim_unicode(location);
  if (location.starts_with("//"))
    return http_parse_url(fmt::format("{}:{}", current.tls ? "https" : "http", location));
  if (location.starts_with("/")) {
    std::string_view path = location.substr(0, location.find('#'));
    // The path goes into the request line as written: refuse what could split or end it.
    if (has_space_or_control(path)) return std::nullopt;
    HttpUrl next = current;
    next.path = std::string(path);
    return next;
  }
  return http_parse_url(location);
}

}  // namespace

// Accept-Encoding identity keeps the body uncompressed for http_read_response. Connection: close
// makes the server end the stream, which is how exchange knows the response is complete.
std::string http_request_text(std::string_view path, std::string_view host_header) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: application/json\r\nAccept-Encoding: "
      "identity\r\nConnection: close\r\n\r\n",
      path, host_header, kHttpUserAgent);
}

asio::awaitable<TextResult> http_get(std::string url_text, std::uint64_t max_body, HttpGetOptions options) {
  auto parsed = http_parse_url(url_text);
  if (!parsed) co_return unexpected("地址无效");
  HttpUrl current = std::move(*parsed);
  for (int pass = 1;; ++pass) {
    // Pass 1 is the original request and passes 2 to 4 follow redirects, so reaching pass 5 means
    // a fourth redirect was asked for.
    if (pass > kMaxRequests) co_return unexpected("跳转次数过多");
    auto raw = co_await fetch_once(current, max_body, options);
    if (!raw) co_return unexpected(raw.error());
    auto response = http_read_response(raw.value(), max_body);
    if (!response) co_return unexpected(response.error());
    auto status = response->status;
    // Only these five statuses redirect; 304 and every other non-2xx status fall through to the
    // error at the end.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string* location = nullptr;
      // Header names are already lower case, so this matches Location in any case; the first one
      // wins.
      for (const auto& [name, value] : response->headers)
        if (name == "location") {
          location = &value;
          break;
        }
      if (!location) co_return unexpected("跳转没有 Location");
      auto next = redirect_target(current, *location);
      if (!next) co_return unexpected("跳转地址无效");
      if (current.tls && !next->tls) co_return unexpected("拒绝从 https 跳转到 http");
      current = std::move(*next);
      continue;
    }
    // Any 2xx status returns the body, which may be empty (for 204, for example).
    if (status >= 200 && status <= 299) co_return std::move(response->body);
    co_return unexpected(fmt::format("HTTP {}", status));
  }
}

}  // namespace molvex_signal
