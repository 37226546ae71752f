#pragma once
// The signalling server's "iceServers" list turned into the peer connection's ICE servers.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace molvex_signal::rtc {

struct IceServer {
  std::vector<std::string> urls;  // as received, case kept
  std::string username;
  std::string credential;
};

// Never fails: unusable elements and URLs are dropped; only the first 16 elements are read.
// Kept URLs start with "stun:" or "turn:" (any case) and never ask for TCP: the stack gathers
// over UDP only, and TLS schemes are not supported.
std::vector<IceServer> ice_servers_from_json(const nlohmann::ordered_json& list);

}  // namespace molvex_signal::rtc
