#pragma once
// What the tests' fake TURN servers answer with: STUN attributes, error answers carrying a fresh
// nonce, and answers signed with the long-term key of user "u", password "p" in kFakeTurnRealm (as
// libnice checks them); and the loopback socket such a server listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace molvex_platform::webrtc::testing {

inline const std::string kFakeTurnRealm = "molvex.test";

inline void stun_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::vector<std::uint8_t> value) {
  out.push_back(type >> 8);
  out.push_back(type & 0xFF);
  out.push_back(value.size() >> 8);
  out.push_back(value.size() & 0xFF);
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The header's length, counting `extra` bytes still to come (24 for MESSAGE-INTEGRITY).
inline void stun_set_length(std::vector<std::uint8_t>& out, std::size_t extra = 0) {
  out[2] = static_cast<std::uint8_t>((out.size() + extra - 20) >> 8);
  out[3] = static_cast<std::uint8_t>((out.size() + extra - 20) & 0xFF);
}

// XOR-MAPPED-ADDRESS and XOR-RELAYED-ADDRESS (RFC 5389 section 15.2).
inline std::vector<std::uint8_t> stun_xor_address(const sockaddr_in& a) {
  const std::uint16_t port = ntohs(a.sin_port) ^ 0x2112;
  const std::uint32_t ip = ntohl(a.sin_addr.s_addr) ^ 0x2112A442;
  return {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
          static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16), static_cast<std::uint8_t>(ip >> 8),
          static_cast<std::uint8_t>(ip)};
}

// The error answer to `request` (438 Stale Nonce or 401 Unauthorized), naming the realm and the
// nonce "nonce<nonce>".
inline std::vector<std::uint8_t> turn_refusal(const std::uint8_t* request, int code, int nonce) {
  std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(0x10 | request[1]), 0, 0};
  out.insert(out.end(), request + 4, request + 20);  // cookie and transaction
  const std::string reason = code == 438 ? "Stale Nonce" : "Unauthorized";
  std::vector<std::uint8_t> error{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  error.insert(error.end(), reason.begin(), reason.end());
  stun_attribute(out, 0x0009, error);
  stun_attribute(out, 0x0014, {kFakeTurnRealm.begin(), kFakeTurnRealm.end()});
  const std::string fresh = "nonce" + std::to_string(nonce);
  stun_attribute(out, 0x0015, {fresh.begin(), fresh.end()});
  stun_set_length(out);
  return out;
}

// Ends an answer with MESSAGE-INTEGRITY under the long-term key; the length must already count it.
inline void turn_sign(std::vector<std::uint8_t>& out) {
  const std::string credentials = "u:" + kFakeTurnRealm + ":p";
  std::uint8_t key[EVP_MAX_MD_SIZE];
  unsigned key_length = 0;
  EVP_Digest(credentials.data(), credentials.size(), key, &key_length, EVP_md5(), nullptr);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_length = 0;
  HMAC(EVP_sha1(), key, static_cast<int>(key_length), out.data(), out.size(), mac, &mac_length);
  stun_attribute(out, 0x0008, {mac, mac + mac_length});
}

// The success answer to `request` (of its method), signed. An Allocate's names `from` as the mapped
// address and, on port 9 where nothing listens, as the relayed one; LIFETIME when given.
inline std::vector<std::uint8_t> turn_grant(const std::uint8_t* request, const sockaddr_in& from,
                                            std::optional<std::uint32_t> lifetime_s) {
  std::vector<std::uint8_t> out{0x01, request[1], 0, 0};
  out.insert(out.end(), request + 4, request + 20);
  if (request[1] == 0x03) {  // Allocate
    sockaddr_in relayed = from;
    relayed.sin_port = htons(9);
    stun_attribute(out, 0x0016, stun_xor_address(relayed));
    stun_attribute(out, 0x0020, stun_xor_address(from));
  }
  if (lifetime_s) {
    const std::uint32_t l = *lifetime_s;
    stun_attribute(out, 0x000D, {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                 static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)});
  }
  stun_set_length(out, 24);
  turn_sign(out);
  return out;
}

// A non-blocking UDP socket on 127.0.0.1 and a port the kernel picks, and its address; -1 on failure.
inline int loopback_udp_socket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace molvex_platform::webrtc::testing
