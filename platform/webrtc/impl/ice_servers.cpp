#include "platform/webrtc/impl/ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "core/base/log.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kIceServersLog = "webrtc::ice";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr literal{};
  return inet_pton(AF_INET, host.c_str(), &literal) == 1;
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
  if (is_ipv4_literal(host)) return host;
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

HostResolver system_host_resolver() { return [](const std::string& host) { return resolve_ipv4(host); }; }

ResolvedServers resolve_ice_servers(const std::vector<IceServer>& servers, const HostResolver& resolve,
                                    std::chrono::milliseconds limit) {
  struct Entry {
    IceUrl url;
    const IceServer* server;
  };
  std::vector<Entry> entries;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) {
        // The URL itself is not logged: some servers hand out URLs with credentials inside.
        molvex_core::log::warn(kIceServersLog, "ignoring an ICE server URL that is not stun: or turn: over UDP");
        continue;
      }
      entries.push_back({std::move(*url), &server});
    }
  }
  // Every name resolves at once on its own thread, which keeps what it needs: one that never
  // answers is left behind when the limit passes, and its servers are skipped.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::shared_future<std::optional<std::string>>> answers;
  for (const auto& e : entries) {
    if (is_ipv4_literal(e.url.host) || answers.contains(e.url.host)) continue;
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    answers[e.url.host] = answer->get_future().share();
    std::thread([resolve, host = e.url.host, answer] { answer->set_value(resolve(host)); }).detach();
  }
  auto address_of = [&](const std::string& host) -> std::optional<std::string> {
    if (is_ipv4_literal(host)) return host;
    const auto& answer = answers.at(host);
    if (answer.wait_until(deadline) != std::future_status::ready) {
      molvex_core::log::warn(kIceServersLog, "an ICE server name was not resolved in time");
      return std::nullopt;
    }
    return answer.get();
  };

  ResolvedServers out;
  for (const auto& [url, server] : entries) {
    if (url.kind == IceUrlKind::stun && out.stun) continue;
    auto address = address_of(url.host);
    if (!address) {
      molvex_core::log::warn(kIceServersLog, "cannot resolve an ICE server");
      molvex_core::log::debug(kIceServersLog, "unresolved ICE server {}", url.host);
      continue;
    }
    ServerEndpoint endpoint{*address, url.port};
    if (url.kind == IceUrlKind::stun) {
      out.stun = endpoint;
    } else {
      out.relays.push_back({endpoint, server->username, server->credential});
    }
  }
  return out;
}

}  // namespace molvex_platform::webrtc
