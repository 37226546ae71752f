/*
 * Opens an HTTP CONNECT tunnel through a proxy and returns the socket once the proxy answers 200.
 * proxy_connect_tunnel checks the target, reaches the proxy with tcp_connect, writes the request
 * from connect_request_text, then reads the response header byte by byte up to the blank line,
 * capped at kMaxHeaderBytes. The second white-space-separated word of that header is taken as the
 * status; anything other than "200" becomes a connection_refused error carrying the first line.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "signal/tcp_connect.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bound on the proxy's response header; once it is passed the read stops with message_size instead
// of growing the string without limit.
constexpr std::size_t kMaxHeaderBytes = 8192;

// The target goes into the request line and a header: refuse what would split or end them.
bool safe_target(std::string_view host) {
  if (host.empty()) return false;
  // Space, every control byte and DEL are refused, so a CR or LF cannot end the request line early
  // or inject a header; bytes 0x80 and above pass, so UTF-8 names are kept.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string connect_request_text(std::string_view host, std::uint16_t port) {
  // A colon can only come from an IPv6 literal, which needs brackets to keep the port separate:
  // "::1" with port 443 becomes "[::1]:443".
  std::string target = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  return fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\nProxy-Connection: Keep-Alive\r\n\r\n", target,
                     port);
}

asio::awaitable<IoResult<tcp::socket>> proxy_connect_tunnel(ProxyEndpoint proxy, std::string host,
                                                            std::uint16_t port, ConnectLimits limits) {
  if (!safe_target(host))
    co_return unexpected(IoError{asio::error::invalid_argument, "目标主机名无效"});
  // The per-address limit covers only reaching the proxy; the write and the header read below have
  // no timer of their own.
  auto connected = co_await tcp_connect(proxy.host, proxy.port, limits);
  if (!connected) co_return unexpected(std::move(connected.error()));
  tcp::socket socket = std::move(connected->socket);

  std::string request = connect_request_text(host, port);
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return unexpected(IoError{write_error, write_error.message()});

  // One byte at a time: whatever follows the blank line belongs to the tunnelled protocol (TLS).
  std::string header;
  header.reserve(256);
  while (true) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // EOF, or a read that returns no byte, before the blank line means the proxy never finished
    // its answer.
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return unexpected(IoError{asio::error::eof, "代理在 CONNECT 响应前关闭了连接"});
    if (ec) co_return unexpected(IoError{ec, ec.message()});
    header.push_back(byte);
    if (header.size() >= 4 && header.ends_with("\r\n\r\n")) break;
    if (header.size() > kMaxHeaderBytes)
      co_return unexpected(IoError{asio::error::message_size, "代理响应头过长"});
  }

  std::string text = utf8_lossy(header);
  std::vector<std::string_view> words;
  std::string_view rest = text;
  // Collects at most the first two words. For "HTTP/1.1 200 Connection established\r\n\r\n" they
  // are "HTTP/1.1" and "200"; only the code is compared, so the reason phrase and HTTP version do
  // not matter.
  while (words.size() < 2) {
    auto b = rest.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find_first_of(" \t\r\n\v\f");
    words.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  if (words.size() >= 2 && words[1] == "200") co_return std::move(socket);
  // The first line, without its trailing CR, is the only part of a refusal put into the error
  // text.
  std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  co_return unexpected(
      IoError{asio::error::connection_refused, fmt::format("代理拒绝 CONNECT：{}", first_line)});
}

}  // namespace molvex_signal
