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
