#pragma once
// ICE-server URLs to addresses libnice can take: libnice wants IPv4 literals, so host names are
// resolved here. libnice holds one STUN server per agent (the first usable one); every TURN/UDP entry
// becomes a relay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/config.hpp"

namespace molvex_platform::webrtc {

enum class IceUrlKind { stun, turn };

struct IceUrl {
  IceUrlKind kind = IceUrlKind::stun;
  std::string host;
  std::uint16_t port = 3478;
};

struct ServerEndpoint {
  std::string address;  // IPv4 literal
  std::uint16_t port = 0;
};

struct TurnRelay {
  ServerEndpoint endpoint;
  std::string username;
  std::string credential;
};

struct ResolvedServers {
  std::optional<ServerEndpoint> stun;
  std::vector<TurnRelay> relays;
};

// "stun:host[:port]" or "turn:host[:port][?transport=udp]"; none for stuns:/turns:, TCP TURN,
// IPv6 literals, or anything malformed.
std::optional<IceUrl> parse_ice_url(std::string_view url);

// A host name to an IPv4 literal, or none.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
HostResolver system_host_resolver();  // getaddrinfo
inline constexpr std::chrono::milliseconds kIceResolveLimit{3000};
// At most this many URLs are taken from a list, counted over all its servers.
inline constexpr std::size_t kMaxIceUrls = 16;
// Lookups share this many threads in the whole process; at most kMaxQueued wait for one.
inline constexpr std::size_t kResolverThreads = 4;
inline constexpr std::size_t kMaxQueued = 64;
// Threads the shared lookups have started so far (they stay for the life of the process).
std::size_t ice_resolver_threads();

// Parses and resolves every URL; entries that do not parse or resolve are skipped with a WARN line
// naming the URL (never the credentials); only the first kMaxIceUrls URLs count. Names are resolved
// on the shared lookup threads, all within `limit` of the call: a resolver that hangs costs the
// caller that long at most, and its server is skipped.
ResolvedServers resolve_ice_servers(const std::vector<IceServer>& servers,
                                    const HostResolver& resolve = system_host_resolver(),
                                    std::chrono::milliseconds limit = kIceResolveLimit);

}  // namespace molvex_platform::webrtc
