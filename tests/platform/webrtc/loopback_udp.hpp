#pragma once
// Two UDP sockets on loopback: `rx` bound to a port of its own (at `to`), `tx` to send it datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace molvex_platform::webrtc::testing {

struct LoopbackUdp {
  int rx = -1;
  int tx = -1;
  sockaddr_in to{};
  LoopbackUdp() = default;
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  ~LoopbackUdp() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
  }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&to); }
};

// Null when a socket cannot be made or bound.
inline std::unique_ptr<LoopbackUdp> loopback_udp() {
  auto udp = std::make_unique<LoopbackUdp>();
  udp->rx = socket(AF_INET, SOCK_DGRAM, 0);
  udp->tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (udp->rx < 0 || udp->tx < 0) return nullptr;
  udp->to.sin_family = AF_INET;
  udp->to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(udp->rx, reinterpret_cast<sockaddr*>(&udp->to), sizeof udp->to) != 0) return nullptr;
  socklen_t length = sizeof udp->to;
  if (getsockname(udp->rx, reinterpret_cast<sockaddr*>(&udp->to), &length) != 0) return nullptr;
  return udp;
}

}  // namespace molvex_platform::webrtc::testing
