#pragma once
// Datagrams anyone who can send from the peer's address can make during a DTLS handshake, without
// seeing the traffic: the shapes of the forged-record table, each one DTLS 1.2 record. Shared by the
// DTLS unit tests (our layer against itself) and the werift interop test (an independent peer).
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace molvex_platform::webrtc::testing {

using Datagram = std::vector<std::uint8_t>;

// A DTLS 1.2 record. Forged ones carry a far-ahead record sequence number: a receiver that lets an
// unauthenticated record move its replay window then drops every genuine record that follows.
inline Datagram dtls_record(std::uint8_t type, std::uint16_t epoch, std::uint64_t record_seq, const Datagram& body) {
  Datagram r{type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  for (int shift = 40; shift >= 0; shift -= 8) r.push_back(static_cast<std::uint8_t>(record_seq >> shift));
  r.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  r.push_back(static_cast<std::uint8_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// One handshake fragment: the 12-byte header (RFC 6347 section 4.2.2) and its bytes.
inline Datagram handshake_fragment(std::uint8_t type, std::uint32_t length, std::uint16_t message_seq,
                                   std::uint32_t offset, const Datagram& bytes) {
  auto u24 = [](Datagram& d, std::uint32_t v) {
    d.push_back(static_cast<std::uint8_t>(v >> 16));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v));
  };
  Datagram h{type};
  u24(h, length);
  h.push_back(static_cast<std::uint8_t>(message_seq >> 8));
  h.push_back(static_cast<std::uint8_t>(message_seq));
  u24(h, offset);
  u24(h, static_cast<std::uint32_t>(bytes.size()));
  h.insert(h.end(), bytes.begin(), bytes.end());
  return h;
}

inline Datagram noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Datagram d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(random());
  return d;
}

struct ForgedShape {
  std::string name;
  Datagram datagram;
};

// The table's shapes, and the near relatives a blind sender would try next.
inline std::vector<ForgedShape> handshake_forgeries() {
  constexpr std::uint64_t kAhead = 0x00FFFFFF0000;  // far ahead of any genuine record
  std::vector<ForgedShape> shapes = {
      {"epoch-1 alert, 2 bytes", dtls_record(21, 1, 5, {2, 40})},
      {"epoch-1 handshake, 2 bytes", dtls_record(22, 1, 5, {2, 40})},
      {"epoch-1 application data, 2 bytes", dtls_record(23, 1, 5, {2, 40})},
      {"epoch-1 application data, 20 bytes", dtls_record(23, 1, 5, noise(20, 3))},
      {"content type 25", dtls_record(25, 0, kAhead, noise(20, 4))},
      // type 1 (request), payload length 16, the payload and 16 bytes of padding (RFC 6520)
      {"heartbeat request", dtls_record(24, 0, kAhead, [] {
         Datagram b{1, 0, 16};
         Datagram rest = noise(32, 5);
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       }())},
      {"80 random bytes as an epoch-0 handshake record", dtls_record(22, 0, kAhead, noise(80, 6))},
      {"epoch-0 plaintext fatal alert", dtls_record(21, 0, kAhead, {2, 40})},
      {"14-byte ChangeCipherSpec", dtls_record(20, 0, kAhead, {1})},
      {"ChangeCipherSpec of 2 bytes", dtls_record(20, 0, kAhead, {1, 1})},
      {"ClientHello header on random bytes", dtls_record(22, 0, kAhead, handshake_fragment(1, 48, 0, 0, noise(48, 7)))},
      {"ClientHello fragment claiming 300 bytes", dtls_record(22, 0, kAhead, handshake_fragment(1, 300, 0, 0, noise(48, 8)))},
      {"ServerHello header on random bytes", dtls_record(22, 0, kAhead, handshake_fragment(2, 48, 0, 0, noise(48, 9)))},
      {"empty fragment of a 12-byte message", dtls_record(22, 0, kAhead, handshake_fragment(11, 12, 1, 0, {}))},
      {"fragment past its message's end", dtls_record(22, 0, kAhead, handshake_fragment(11, 12, 1, 8, noise(12, 10)))},
  };
  // The Finished header in epoch 0, at each message_seq a flight may use (5: the table's).
  for (std::uint16_t seq = 0; seq <= 6; ++seq) {
    shapes.push_back({"epoch-0 Finished header (message_seq " + std::to_string(seq) + ")",
                      dtls_record(22, 0, kAhead, handshake_fragment(20, 12, seq, 0, noise(12, 20 + seq)))});
  }
  // Random bodies under the headers of messages that come later in a flight, whole and cut short.
  const std::uint8_t later[] = {11, 12, 13, 14, 15, 16};
  for (std::uint8_t type : later) {
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
      shapes.push_back({"type " + std::to_string(type) + " (message_seq " + std::to_string(seq) + ") on random bytes",
                        dtls_record(22, 0, kAhead, handshake_fragment(type, 40, seq, 0, noise(40, 40 + type + seq)))});
      shapes.push_back({"type " + std::to_string(type) + " (message_seq " + std::to_string(seq) + ") cut short",
                        dtls_record(22, 0, kAhead, handshake_fragment(type, 400, seq, 0, noise(40, 80 + type + seq)))});
    }
  }
  return shapes;
}

// A DTLS 1.2 record of one whole handshake message.
inline Datagram handshake_record(std::uint8_t type, std::uint16_t message_seq, std::uint64_t record_seq,
                                 const Datagram& body) {
  return dtls_record(22, 0, record_seq, handshake_fragment(type, static_cast<std::uint32_t>(body.size()), message_seq, 0, body));
}

inline Datagram concat(std::initializer_list<Datagram> parts) {
  Datagram out;
  for (const Datagram& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Handshake messages anyone could make without seeing the traffic, well formed in every length
// field: only the peer's certificate (its signatures) or the cookie exchange tells them from the
// peer's own. The first six are the handshake-forgery table's (with its sizes in bytes);
// `stranger` is the DER of a certificate that is not the peer's, for a Certificate that parses.
inline std::vector<ForgedShape> well_formed_forgeries(const Datagram& stranger) {
  const Datagram dtls12{0xFE, 0xFD};
  const Datagram point = concat({{4}, noise(64, 90)});  // an uncompressed P-256 point's shape
  const Datagram signature = concat({{4, 3, 0, 70}, noise(70, 91)});  // ecdsa_secp256r1_sha256
  // ServerHello: a random, a 32-byte session ID, ECDHE-ECDSA-AES128-GCM-SHA256, and renegotiation
  // info, extended master secret, use_srtp (AEAD_AES_128_GCM) and point formats: 96 bytes.
  const Datagram server_hello = concat({dtls12, noise(32, 92), {32}, noise(32, 93), {0xC0, 0x2B, 0},
                                        {0, 24, 0xFF, 1, 0, 1, 0, 0, 0x17, 0, 0, 0, 0x0E, 0, 5, 0, 2, 0, 7, 0,
                                         0, 0x0B, 0, 2, 1, 0}});
  // ClientHello: a random, no session or cookie, four suites, and renegotiation info, extended
  // master secret, use_srtp, groups, signature algorithms and encrypt-then-MAC: 90 bytes.
  auto client_hello = [&](const Datagram& cookie) {
    return concat({dtls12, noise(32, 94), {0, static_cast<std::uint8_t>(cookie.size())}, cookie,
                   {0, 8, 0xC0, 0x2B, 0xC0, 0x2F, 0xC0, 0x2C, 0xC0, 0x30, 1, 0},
                   {0, 40, 0xFF, 1, 0, 1, 0, 0, 0x17, 0, 0, 0, 0x0E, 0, 7, 0, 4, 0, 7, 0, 1, 0, 0, 0x0A, 0, 4, 0,
                    2, 0, 0x17, 0, 0x0D, 0, 4, 0, 2, 4, 3, 0, 0x16, 0, 0}});
  };
  // A list of one "certificate" of 260 bytes that only starts like DER: 266 bytes.
  const Datagram not_der = concat({{0, 1, 7, 0, 1, 4, 0x30, 0x82, 0xFF, 0xF0}, noise(256, 95)});
  const auto n = static_cast<std::uint32_t>(stranger.size());
  const Datagram strangers = concat({{static_cast<std::uint8_t>((n + 3) >> 16), static_cast<std::uint8_t>((n + 3) >> 8),
                                      static_cast<std::uint8_t>(n + 3), static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                                     stranger});
  std::vector<ForgedShape> shapes = {
      {"HelloVerifyRequest (message_seq 0, 32-byte cookie)",
       handshake_record(3, 0, 0, concat({{0xFE, 0xFF, 32}, noise(32, 96)}))},
      {"ServerHello (message_seq 0)", handshake_record(2, 0, 1, server_hello)},
      {"Certificate (message_seq 1), not DER", handshake_record(11, 1, 2, not_der)},
      {"Certificate (message_seq 2), not DER", handshake_record(11, 2, 3, not_der)},
      {"Certificate (message_seq 3), not DER", handshake_record(11, 3, 4, not_der)},
      {"ClientHello (message_seq 0)", handshake_record(1, 0, 0, client_hello({}))},
      {"ServerHello (message_seq 1)", handshake_record(2, 1, 2, server_hello)},
      {"ClientHello with a cookie (message_seq 1)", handshake_record(1, 1, 1, client_hello(noise(32, 97)))},
  };
  for (std::uint16_t seq : {1, 2, 3}) {
    shapes.push_back({"a stranger's Certificate (message_seq " + std::to_string(seq) + ")",
                      handshake_record(11, seq, seq + 1u, strangers)});
  }
  for (std::uint16_t seq : {2, 3}) {
    const std::string at = " (message_seq " + std::to_string(seq) + ")";
    shapes.push_back({"ServerKeyExchange" + at, handshake_record(12, seq, seq + 1u, concat({{3, 0, 0x17, 65}, point, signature}))});
    shapes.push_back({"ClientKeyExchange" + at, handshake_record(16, seq, seq + 1u, concat({{65}, point}))});
  }
  for (std::uint16_t seq : {3, 4}) {
    const std::string at = " (message_seq " + std::to_string(seq) + ")";
    shapes.push_back({"CertificateRequest" + at, handshake_record(13, seq, seq + 1u, {1, 64, 0, 2, 4, 1, 0, 0})});
    shapes.push_back({"CertificateVerify" + at, handshake_record(15, seq, seq + 1u, signature)});
  }
  return shapes;
}

// "22/0 hs2#1" for each record: content type / epoch, and the handshake message type and sequence.
inline std::string describe_datagram(std::span<const std::uint8_t> b) {
  std::string out;
  while (b.size() >= 13) {
    const std::size_t length = std::size_t{b[11]} << 8 | b[12];
    if (b.size() - 13 < length) break;
    out += " " + std::to_string(b[0]) + "/" + std::to_string(b[3] << 8 | b[4]);
    if (b[0] == 22 && (b[3] << 8 | b[4]) == 0 && length >= 12) {
      out += " hs" + std::to_string(b[13]) + "#" + std::to_string(b[17] << 8 | b[18]);
    }
    b = b.subspan(13 + length);
  }
  return out;
}

}  // namespace molvex_platform::webrtc::testing
