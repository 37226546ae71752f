/*
 * Lists, as text and once each, the IPv4 addresses of every interface that is up, read from
 * getifaddrs. Loopback addresses go to a separate list that is returned only when no other address
 * was found. A failing getifaddrs yields an empty list.
 */
#include "platform/webrtc/impl/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace molvex_platform::webrtc {

std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_in address{};
    std::copy_n(reinterpret_cast<const unsigned char*>(i->ifa_addr), sizeof address,
                reinterpret_cast<unsigned char*>(&address));  // AF_INET checked above
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    auto& into = (i->ifa_flags & IFF_LOOPBACK) ? loopback : out;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
  }
  freeifaddrs(list);
  return out.empty() ? loopback : out;
}

}  // namespace molvex_platform::webrtc
