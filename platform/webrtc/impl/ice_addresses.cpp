#include "platform/webrtc/impl/ice_addresses.hpp"

#include <netinet/in.h>
#include <nice/agent.h>

#include <algorithm>
#include <cstring>

namespace molvex_platform::webrtc {

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The peer's address of a candidate, when it is UDP over IPv4 or IPv6.
std::optional<sockaddr_storage> udp_address(const NiceCandidate* c) {
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return std::nullopt;
  sockaddr_storage out{};
  nice_address_copy_to_sockaddr(&c->addr, reinterpret_cast<sockaddr*>(&out));
  if (out.ss_family != AF_INET && out.ss_family != AF_INET6) return std::nullopt;
  return out;
}

socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// RFC 8445 section 6.1.2.3, G being the controlling agent's candidate's priority.
std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote, bool controlling) {
  const std::uint64_t g = controlling ? local : remote, d = controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// A peer-reflexive candidate's priority from a host candidate's (RFC 8445 section 7.1.1): its type
// preference with the host's local preference and component.
std::uint32_t peer_reflexive_priority(std::uint32_t host) {
  return (110u << 24) | (host & 0x00FFFFFFu);
}

}  // namespace molvex_platform::webrtc
