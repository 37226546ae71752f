#include "platform/webrtc/impl/ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include "core/base/log.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kTarget = "webrtc::ice";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);  // AF_INET asked above
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

}  // namespace

std::optional<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl out;
  if (starts_with_nocase(url, "stun:")) {
    out.kind = IceUrlKind::stun;
    url.remove_prefix(5);
  } else if (starts_with_nocase(url, "turn:")) {
    out.kind = IceUrlKind::turn;
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (!query.empty()) {
    if (out.kind == IceUrlKind::stun) return std::nullopt;
    if (!starts_with_nocase(query, "transport=")) return std::nullopt;
    query.remove_prefix(10);
    if (query.size() != 3 || !starts_with_nocase(query, "udp")) return std::nullopt;
  }
  if (url.empty() || url.front() == '[') return std::nullopt;
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view port_text = url.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
    url = url.substr(0, colon);
  }
  if (url.empty()) return std::nullopt;
  out.host = std::string(url);
  return out;
}

ResolvedServers resolve_ice_servers(const std::vector<IceServer>& servers) {
  ResolvedServers out;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) {
        // The URL itself is not logged: some servers hand out URLs with credentials inside.
        molvex_core::log::warn(kTarget, "ignoring an ICE server URL that is not stun: or turn: over UDP");
        continue;
      }
      if (url->kind == IceUrlKind::stun && out.stun) continue;
      auto address = resolve_ipv4(url->host);
      if (!address) {
        molvex_core::log::warn(kTarget, "cannot resolve an ICE server");
        molvex_core::log::debug(kTarget, "unresolved ICE server {}", url->host);
        continue;
      }
      ServerEndpoint endpoint{*address, url->port};
      if (url->kind == IceUrlKind::stun) {
        out.stun = endpoint;
      } else {
        out.relays.push_back({endpoint, server.username, server.credential});
      }
    }
  }
  return out;
}

}  // namespace molvex_platform::webrtc
