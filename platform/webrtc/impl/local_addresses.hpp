#pragma once
// The IPv4 addresses ICE gathers on when the configuration names none: every interface that is up,
// loopback only when nothing else exists. libnice on its own would add IPv6 too; we gather IPv4 only.
#include <string>
#include <vector>

namespace molvex_platform::webrtc {

std::vector<std::string> ipv4_interface_addresses();

}  // namespace molvex_platform::webrtc
