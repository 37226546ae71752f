#pragma once
// URLs of the HTTP client and the signalling server, and their safe form for log lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_signal {

struct HttpUrl {
  std::string host;  // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string path;  // the request target, always beginning with "/"
  bool tls = false;
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// True when the text holds whitespace, a control character (U+0000-001F, U+007F-009F) or is not
// valid UTF-8: such text must not reach a request line or a header.
bool has_space_or_control(std::string_view text);

// http:// or https:// only; no user information; no whitespace or control characters anywhere.
std::optional<HttpUrl> http_parse_url(std::string_view text);

// The Host header: host (bracketed when it holds ":"), then ":port" unless it is the scheme's default.
std::string http_host_header(std::string_view host, std::uint16_t port, bool tls);

// The URL with any user information ("user:pass@") replaced by "***@", for log lines.
std::string mask_url_userinfo(std::string_view url);

// A signalling server address: ws:// or wss:// (scheme in any case); user information ahead of the
// host is skipped, never sent.
struct ServerUrl {
  bool tls = false;
  std::string host;         // as written, IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;  // for the WebSocket handshake: no user information
  std::string target;       // path and query, "/" when empty
};
std::optional<ServerUrl> parse_server_url(std::string_view url);

}  // namespace molvex_signal
