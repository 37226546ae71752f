// Records from the peer's address during a DTLS handshake, as anyone may send them, through the
// gate that decides what OpenSSL reads. The input spells records (mostly plausible ones, so that
// random bytes reach the reassembly), the datagrams they come in, our first ClientHello leaving, and
// the handshake state moving on; the proofs a certificate would give are a fixed function of the
// bytes. Whatever the gate hands on must be what OpenSSL may read: whole records, handshake
// messages of an expected type that parse, never a hello, a ServerHello (we are the client) or a
// client's Certificate (we are the server) only as part of a proven trio whose other two follow it,
// ChangeCipherSpec only where expected, our record numbers only rising; a HelloVerifyRequest is
// handed to the transport only from a datagram after our ClientHello; and it holds no more than its
// bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/webrtc/impl/dtls_handshake_gate.hpp"

using namespace molvex_platform::webrtc;

namespace {

using Body = std::vector<std::uint8_t>;

struct Input {
  std::span<const std::uint8_t> data;
  std::uint8_t byte() {
    if (data.empty()) return 0;
    std::uint8_t b = data[0];
    data = data.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data.size());
    auto out = data.first(n);
    data = data.subspan(n);
    return out;
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A stand-in for the signatures: holds for some byte patterns, never for others.
std::uint8_t mix(Bytes b) {
  std::uint8_t x = static_cast<std::uint8_t>(b.size());
  for (std::uint8_t v : b) x = static_cast<std::uint8_t>(x * 31 + v);
  return x;
}

struct Proven {
  std::vector<std::vector<Body>> trios;  // each proof that held: the three bodies in order
  std::vector<Body> expected;            // what must follow the first of a trio that was read
};

struct Fed {
  std::uint64_t last_seq = 0;
  std::uint16_t last_message_seq = 0;
};

void check_fed(const std::vector<std::uint8_t>& run, const HandshakeExpectation& now, bool server, Fed& fed,
               Proven& proven) {
  if (run.empty()) return;
  auto split = split_records(run);
  check(!split.rest_unread && !split.records.empty());
  for (const auto& record : split.records) {
    if (record.epoch == 1) {
      check(now.reads_epoch_1 && record.body.size() >= now.shortest_sealed);
      continue;
    }
    check(record.epoch == 0 && !now.reads_epoch_1);
    check(record.sequence + 1 > fed.last_seq);
    fed.last_seq = record.sequence + 1;
    if (record.type == dtls_content::change_cipher_spec) {
      check(now.change_cipher_spec && record.body.size() == 1 && record.body[0] == 1);
      continue;
    }
    check(record.type == dtls_content::handshake);
    auto fragments = split_fragments(record.body, DtlsHandshakeGate::kMaxMessageBytes);
    check(fragments && fragments->size() == 1);
    const auto& f = (*fragments)[0];
    check(f.message_seq == now.next_message_seq);
    check(std::find(now.message_types.begin(), now.message_types.end(), f.type) != now.message_types.end());
    check(f.type != dtls_message::client_hello && f.type != dtls_message::hello_verify_request);
    check(well_formed_message(f.type, f.bytes));
    const Body body(f.bytes.begin(), f.bytes.end());
    const std::uint8_t first = server ? dtls_message::certificate : dtls_message::server_hello;
    if (f.type == first) {
      auto trio = std::find_if(proven.trios.begin(), proven.trios.end(), [&](const auto& t) { return t[0] == body; });
      check(trio != proven.trios.end());
      proven.expected = {(*trio)[1], (*trio)[2]};
      fed.last_message_seq = f.message_seq;
    } else if (!proven.expected.empty() && f.message_seq <= fed.last_message_seq + 2 && f.message_seq > fed.last_message_seq) {
      // The two after a proven first message, of the types proven with it, are the ones proven.
      const std::size_t at = f.message_seq - fed.last_message_seq - 1;
      const std::uint8_t types[2][2] = {{dtls_message::certificate, dtls_message::server_key_exchange},
                                        {dtls_message::client_key_exchange, dtls_message::certificate_verify}};
      if (f.type == types[server ? 1 : 0][at]) check(body == proven.expected[at]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::span(data, size)};
  const bool server = in.byte() & 1;
  Proven proven;
  FlightProofs proofs;
  proofs.certificate_matches = [](Bytes c) { return mix(c) % 2 == 0; };
  proofs.server_key_exchange_signed = [&](Bytes c, Bytes h, Bytes x) {
    const bool holds = (mix(c) ^ mix(h) ^ mix(x)) % 4 == 0;
    if (holds) proven.trios.push_back({Body(h.begin(), h.end()), Body(c.begin(), c.end()), Body(x.begin(), x.end())});
    return holds;
  };
  proofs.certificate_verify_signed = [&](std::uint16_t, Bytes c, Bytes x, Bytes v) {
    const bool holds = (mix(c) ^ mix(x) ^ mix(v)) % 4 == 0;
    if (holds) proven.trios.push_back({Body(c.begin(), c.end()), Body(x.begin(), x.end()), Body(v.begin(), v.end())});
    return holds;
  };
  DtlsHandshakeGate gate(server, proofs);
  HandshakeExpectation now;
  now.message_types = {1, 2, 3, 11, 12, 13, 14, 15, 16};
  now.shortest_sealed = 24;
  Fed fed;
  std::uint64_t datagram = 1;
  while (!in.data.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 16) {  // the state moves on, a new datagram begins, our ClientHello leaves
      now.next_message_seq = static_cast<std::uint16_t>(now.next_message_seq + op % 3);
      now.change_cipher_spec = op & 4;
      now.reads_epoch_1 = now.reads_epoch_1 || op == 15;
      now.message_types.assign(1, static_cast<std::uint8_t>(in.byte() % 17));
      if (op & 8) now.message_types.push_back(static_cast<std::uint8_t>(in.byte() % 17));
      if (op == 3 && !now.hello_sent_after) now.hello_sent_after = datagram;
      ++datagram;
      check_fed(gate.next(now), now, server, fed, proven);
      continue;
    }
    // A record: type 20..25, epoch 0..2, a handshake fragment near the expected place, or raw bytes.
    const std::uint8_t type = 20 + op % 6;
    const std::uint16_t epoch = (op >> 3) % 3;
    std::vector<std::uint8_t> body;
    if (type == dtls_content::handshake && epoch == 0 && (op & 0x40)) {
      const std::uint8_t msg_type = in.byte() % 17;
      const std::uint32_t length = in.byte() * 4u + in.byte() % 4;
      const std::uint16_t seq = static_cast<std::uint16_t>(now.next_message_seq + in.byte() % 12 - 1);
      const std::uint32_t offset = length == 0 ? 0 : in.byte() % (length + 1);
      const auto bytes = in.take(in.byte());
      body = {msg_type, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
              static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0,
              static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), 0,
              static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
      body.insert(body.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = in.take(in.byte());
      body.assign(bytes.begin(), bytes.end());
    }
    const auto record = make_record(type, 0xFEFD, epoch, in.byte(), body);
    for (const auto& r : split_records(record).records) {
      const GateVerdict verdict = gate.offer(r, now, datagram);
      for (const GateHello& hello : verdict.hellos) {
        check(hello.type == (server ? dtls_message::client_hello : dtls_message::hello_verify_request));
        check(well_formed_message(hello.type, hello.body));
        if (!server) check(now.hello_sent_after && datagram > *now.hello_sent_after && hello.message_seq == 0);
      }
    }
    if (op & 0x80) ++datagram;
    check(gate.held_bytes() <= DtlsHandshakeGate::kMaxHeldBytes);
    check_fed(gate.next(now), now, server, fed, proven);
  }
  return 0;
}
