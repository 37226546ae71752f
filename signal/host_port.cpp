/*
 * Parses port text and host-with-optional-port text. parse_host_port accepts a bracketed IPv6
 * literal or host:port, and treats an unbracketed IPv6 literal as all host. Any port text goes to
 * parse_port_text.
 */
#include "signal/proxy.hpp"

namespace molvex_signal {

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Only one leading plus is stripped, so "+" alone becomes empty and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // checked per digit, so long texts cannot wrap
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view s,
                                                                     std::uint16_t default_port) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    auto close = s.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(s.substr(1, close - 1));
    auto after = s.substr(close + 1);
    if (after.empty()) return std::pair{host, default_port};
    // The size check needs at least one character after the colon, so "[::1]:" is refused rather
    // than given the default port.
    if (after.size() >= 2 && after.front() == ':') {
      auto port = parse_port_text(after.substr(1));
      if (!port) return std::nullopt;
      return std::pair{host, *port};
    }
    return std::nullopt;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(s), default_port};
  auto before = s.substr(0, colon);
  // A second colon marks an unbracketed IPv6 literal such as "fe80::1". The whole text becomes the
  // host with the default port, so it never reads as host "fe80:" and port 1.
  if (before.find(':') != std::string_view::npos) return std::pair{std::string(s), default_port};
  auto port = parse_port_text(s.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(before), *port};
}

}  // namespace molvex_signal
