/*
 * Parses and renders the URLs the client uses: http_parse_url for GET targets, parse_server_url
 * for ws and wss signalling addresses, http_host_header for the Host value both produce, and
 * mask_url_userinfo for log lines. Both parsers refuse invalid UTF-8 and any whitespace or control
 * character through has_space_or_control before splitting. http_parse_url refuses user
 * information, while parse_server_url drops it and splits the host with parse_host_port.
 */
#include "signal/http_url.hpp"

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "signal/proxy.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

bool has_space_or_control(std::string_view text) {
  const char* s = text.data();
  // U8_NEXT works on int32_t indices; both parsers here refuse text longer than INT32_MAX before
  // calling.
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT sets c negative for an ill-formed sequence, which counts as a hit.
    if (c < 0) return true;
    // Catches the C0 controls, DEL and the C1 controls, plus anything is_unicode_whitespace
    // reports.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || is_unicode_whitespace(static_cast<char32_t>(c))) return true;
  }
  return false;
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  // Only the head as long as the prefix is lower-cased, so the prefix must be passed in lower
  // case.
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::optional<HttpUrl> http_parse_url(std::string_view text) {
  if (!is_valid_utf8(text) || text.size() > INT32_MAX) return std::nullopt;
  text = trim_unicode(text);
  if (has_space_or_control(text)) return std::nullopt;
  HttpUrl url;
  if (starts_with_nocase(text, "https://")) {
    url.tls = true;
    url.port = 443;
    text.remove_prefix(8);
  } else if (starts_with_nocase(text, "http://")) {
    url.port = 80;
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  text = text.substr(0, text.find('#'));
  if (text.empty()) return std::nullopt;
  auto authority_end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);
  // An "@" anywhere in the authority is refused, so user information never reaches the Host
  // header.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  // "[::1]:8080" gives host "::1" and port 8080. Text after "]" that is not ":port" is refused,
  // and so is an empty port as in "[::1]:".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      auto port = parse_port_text(after.substr(1));
      if (!port) return std::nullopt;
      url.port = *port;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    auto port = parse_port_text(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
  } else {
    host = authority;
  }
  url.host = ascii_lower(host);
  if (rest.empty()) url.path = "/";
  else if (rest.front() == '?') url.path = "/" + std::string(rest);
  else url.path = std::string(rest);
  return url;
}

std::string http_host_header(std::string_view host, std::uint16_t port, bool tls) {
  // A host holding ":" is an IPv6 literal and gets brackets: ("::1", 8443, tls) gives
  // "[::1]:8443", while ("a.example", 443, tls) gives "a.example".
  std::string out = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != (tls ? 443 : 80)) out += fmt::format(":{}", port);
  return out;
}

std::string mask_url_userinfo(std::string_view url) {
  auto scheme = url.find("://");
  // Without "://" the authority is taken from the start of the text.
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  // The host and target end up in the handshake's request line and Host header.
  if (!is_valid_utf8(url) || url.size() > INT32_MAX || has_space_or_control(url)) return std::nullopt;
  ServerUrl out;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // User information is dropped up to the last "@" and is never sent.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The default port follows the scheme, and an unbracketed IPv6 literal is all host.
  auto parsed = parse_host_port(authority, out.tls ? 443 : 80);
  if (!parsed) return std::nullopt;
  out.host = parsed->first;
  out.port = parsed->second;
  out.host_header = http_host_header(out.host, out.port, out.tls);
  // The target starts at the first "/" or "?". A fragment is cut here because it is not sent to
  // the server.
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty()) out.target = "/";
  else if (target.front() == '?') out.target = "/" + std::string(target);
  else out.target = std::string(target);
  return out;
}

}  // namespace molvex_signal
