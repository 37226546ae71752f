#pragma once
// Socket addresses, and ICE's arithmetic on candidates and pairs, for the ICE transport's files.
#include <sys/socket.h>

#include <cstdint>
#include <optional>

typedef struct _NiceCandidate NiceCandidate;

namespace molvex_platform::webrtc {

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);
// The peer's address of a candidate, when it is UDP over IPv4 or IPv6.
std::optional<sockaddr_storage> udp_address(const NiceCandidate* c);
socklen_t address_length(const sockaddr_storage& a);
// RFC 8445 section 6.1.2.3, G being the controlling agent's candidate's priority.
std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote, bool controlling);
// A peer-reflexive candidate's priority from a host candidate's (RFC 8445 section 7.1.1).
std::uint32_t peer_reflexive_priority(std::uint32_t host);

}  // namespace molvex_platform::webrtc
