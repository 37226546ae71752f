// Forges DTLS handshake messages between two peers on the loopback, as anyone who learnt both
// addresses and ports could: it watches for connectivity checks (STUN Binding requests), and for
// each of the first ROUNDS checks between two ports it sends every well-formed forgery of the
// handshake-forgery table and its relatives (a HelloVerifyRequest, ServerHellos, Certificates, a
// stranger's certificate, ClientHellos, key exchanges, a CertificateRequest, a CertificateVerify),
// one copy each, from each end's address and port to the other's. Needs root (packet and raw
// sockets), so it runs in a test's own network namespace.
//   molvex-e2e-dtls-forger [ROUNDS] [SECONDS]   defaults 5 and 120; prints what it sent.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/webrtc/impl/certificate.hpp"
#include "tests/platform/webrtc/dtls_forgeries.hpp"

namespace {

using molvex_platform::webrtc::testing::Datagram;
using Clock = std::chrono::steady_clock;

struct End {
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;     // host order
  auto key() const { return std::make_tuple(address, port); }
  bool operator<(const End& o) const { return key() < o.key(); }
};

bool send_from(int raw, const End& from, const End& to, const Datagram& payload) {
  std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));  // the kernel fills in the checksum
  ip.saddr = from.address;
  ip.daddr = to.address;
  udphdr udp{};
  udp.source = htons(from.port);
  udp.dest = htons(to.port);
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = to.address;
  return sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) ==
         static_cast<ssize_t>(packet.size());
}

// A STUN Binding request's ends, from an IPv4 packet; false for anything else.
bool binding_request(const std::uint8_t* p, std::size_t n, End& from, End& to) {
  if (n < sizeof(iphdr)) return false;
  iphdr ip;
  std::memcpy(&ip, p, sizeof ip);
  const std::size_t header = ip.ihl * 4u;
  if (ip.version != 4 || ip.protocol != IPPROTO_UDP || n < header + sizeof(udphdr) + 20) return false;
  udphdr udp;
  std::memcpy(&udp, p + header, sizeof udp);
  const std::uint8_t* stun = p + header + sizeof(udphdr);
  const bool request = stun[0] == 0x00 && stun[1] == 0x01 && stun[4] == 0x21 && stun[5] == 0x12 &&
                       stun[6] == 0xA4 && stun[7] == 0x42;
  if (!request) return false;
  from = {ip.saddr, ntohs(udp.source)};
  to = {ip.daddr, ntohs(udp.dest)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
  const auto stranger = molvex_platform::webrtc::Certificate::generate();
  unsigned char* der = nullptr;
  const int length = stranger ? i2d_X509(stranger->x509(), &der) : 0;
  const Datagram stranger_der(der, der + std::max(length, 0));
  OPENSSL_free(der);
  const auto shapes = molvex_platform::webrtc::testing::well_formed_forgeries(stranger_der);

  const int watch = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (watch < 0 || raw < 0) {
    std::perror("molvex-e2e-dtls-forger: socket (root in a network namespace?)");
    return 2;
  }
  sockaddr_ll lo{};
  lo.sll_family = AF_PACKET;
  lo.sll_protocol = htons(ETH_P_IP);
  lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (bind(watch, reinterpret_cast<const sockaddr*>(&lo), sizeof lo) != 0) {
    std::perror("molvex-e2e-dtls-forger: bind");
    return 2;
  }
  std::printf("watching for connectivity checks: %zu shapes, %d rounds, %d s\n", shapes.size(), rounds, seconds);
  std::fflush(stdout);
  std::map<std::pair<End, End>, int> done;  // rounds sent per pair of ends (either way)
  int sent = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::uint8_t> buffer(65536);
  while (Clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(watch, buffer.data(), buffer.size(), 0);
    End from, to;
    if (n <= 0 || !binding_request(buffer.data(), static_cast<std::size_t>(n), from, to)) continue;
    auto& count = done[from < to ? std::make_pair(from, to) : std::make_pair(to, from)];
    if (count >= rounds) continue;
    ++count;
    for (const auto& shape : shapes) {
      sent += send_from(raw, from, to, shape.datagram) ? 1 : 0;
      sent += send_from(raw, to, from, shape.datagram) ? 1 : 0;
    }
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.address, a, sizeof a);
    inet_ntop(AF_INET, &to.address, b, sizeof b);
    std::printf("round %d between %s:%u and %s:%u: %zu forgeries each way (%d sent so far)\n", count, a, from.port, b,
                to.port, shapes.size(), sent);
    std::fflush(stdout);
  }
  std::printf("forged %d datagrams between %zu pairs of ends\n", sent, done.size());
  close(watch);
  close(raw);
  return 0;
}
