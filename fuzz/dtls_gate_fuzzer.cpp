// Records from the peer's address during a DTLS handshake, as anyone may send them, through the
// gate that decides what OpenSSL reads. The input spells records (mostly plausible ones, so that
// random bytes reach the reassembly) and the handshake state moving on. Whatever the gate hands on
// must be what OpenSSL may read: whole records, handshake messages of an expected type that parse,
// ChangeCipherSpec only where expected, our record numbers only rising; and it holds no more than
// its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/webrtc/impl/dtls_handshake_gate.hpp"

using namespace molvex_platform::webrtc;

namespace {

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

void check_fed(const std::vector<std::uint8_t>& run, const HandshakeExpectation& now, std::uint64_t& last_seq) {
  if (run.empty()) return;
  auto split = split_records(run);
  check(!split.rest_unread && !split.records.empty());
  for (const auto& record : split.records) {
    if (record.epoch == 1) {
      check(now.reads_epoch_1 && record.body.size() >= now.shortest_sealed);
      continue;
    }
    check(record.epoch == 0 && !now.reads_epoch_1);
    check(record.sequence + 1 > last_seq);
    last_seq = record.sequence + 1;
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
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::span(data, size)};
  DtlsHandshakeGate gate(in.byte() & 1);
  HandshakeExpectation now;
  now.message_types = {1, 2, 3, 11, 12, 13, 14, 15, 16};
  now.shortest_sealed = 24;
  std::uint64_t last_seq = 0;
  while (!in.data.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 16) {  // the state moves on
      now.next_message_seq = static_cast<std::uint16_t>(now.next_message_seq + op % 3);
      now.change_cipher_spec = op & 4;
      now.reads_epoch_1 = now.reads_epoch_1 || op == 15;
      now.message_types.assign(1, static_cast<std::uint8_t>(in.byte() % 17));
      check_fed(gate.next(now), now, last_seq);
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
    for (const auto& r : split_records(record).records) gate.offer(r, now);
    check(gate.held_bytes() <= DtlsHandshakeGate::kMaxHeldBytes);
    check_fed(gate.next(now), now, last_seq);
  }
  return 0;
}
