#include "platform/webrtc/impl/dtls_handshake_gate.hpp"

#include <algorithm>

namespace molvex_platform::webrtc {
namespace {

constexpr std::uint8_t kFatal = 2;

bool contains(const std::vector<std::uint8_t>& types, std::uint8_t type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

bool DtlsHandshakeGate::expected_type(std::uint8_t type) const {
  using namespace dtls_message;
  // What each side sends in the clear; Finished only ever travels sealed, and a HelloRequest is
  // renegotiation, which we refuse.
  if (we_are_server_) {
    return type == client_hello || type == certificate || type == client_key_exchange || type == certificate_verify;
  }
  return type == hello_verify_request || type == server_hello || type == certificate || type == server_key_exchange ||
         type == certificate_request || type == server_hello_done;
}

GateVerdict DtlsHandshakeGate::offer(const DtlsRecord& record, const HandshakeExpectation& now) {
  GateVerdict verdict;
  const bool dtls_version = (record.version >> 8) == 0xFE;
  if (record.type < dtls_content::change_cipher_spec || record.type > dtls_content::application_data || !dtls_version) {
    ++dropped_;  // heartbeat, the connection-ID type 25 and the like: OpenSSL ends the handshake on them
    return verdict;
  }
  if (record.epoch == 0) {
    switch (record.type) {
      case dtls_content::handshake:
        offer_handshake(record, now, verdict);
        return verdict;
      case dtls_content::change_cipher_spec:
        if (record.body.size() == 1 && record.body[0] == 1 && !now.reads_epoch_1) {
          // It carries nothing: held until the state takes it, it is the same whoever sent it.
          change_cipher_spec_waiting_ = true;
          change_cipher_spec_version_ = record.version;
        } else {
          ++dropped_;
        }
        return verdict;
      case dtls_content::alert:
        // Unauthenticated: acting on it would let anyone end the handshake.
        verdict.fatal_alert = record.body.size() == 2 && record.body[0] == kFatal;
        ++dropped_;
        return verdict;
      default:
        ++dropped_;  // application data is never plaintext
        return verdict;
    }
  }
  // Sealed records: one too short for the suite's nonce and tag ends the handshake in OpenSSL
  // instead of failing its tag. Before a suite is chosen no sealed record can be the peer's.
  const bool openable = record.epoch == 1 && record.type != dtls_content::change_cipher_spec &&
                        now.shortest_sealed > 0 && record.body.size() >= now.shortest_sealed;
  if (!openable) {
    ++dropped_;
    return verdict;
  }
  if (sealed_.size() == kMaxSealedRecords) {
    sealed_.pop_front();
    ++dropped_;
  }
  sealed_.emplace_back(record.whole.begin(), record.whole.end());
  return verdict;
}

void DtlsHandshakeGate::offer_handshake(const DtlsRecord& record, const HandshakeExpectation& now,
                                        GateVerdict& verdict) {
  auto fragments = split_fragments(record.body, kMaxMessageBytes);
  const bool sane = fragments && std::all_of(fragments->begin(), fragments->end(),
                                             [&](const HandshakeFragment& f) { return expected_type(f.type); });
  if (!sane) {
    ++dropped_;
    return;
  }
  bool kept = false;
  for (const HandshakeFragment& f : *fragments) {
    if (f.message_seq < now.next_message_seq) {
      // Already read: the peer sent its flight again (a retransmission), or someone repeats it.
      if (!verdict.repeated_seq || f.message_seq < *verdict.repeated_seq) verdict.repeated_seq = f.message_seq;
      kept = true;
      continue;
    }
    // An empty piece of a message that has bytes says nothing (OpenSSL would read it as the whole).
    if (f.message_seq >= now.next_message_seq + kWindow || (f.bytes.empty() && f.length > 0)) continue;
    add_fragment(f, record.version);
    kept = true;
  }
  if (!kept) ++dropped_;
}

void DtlsHandshakeGate::add_fragment(const HandshakeFragment& f, std::uint16_t version) {
  const std::size_t begin = f.offset;
  const std::size_t end = begin + f.bytes.size();
  ++clock_;
  auto put = [&](Message& m) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!m.have[i]) {
        m.have[i] = true;
        --m.missing;
      }
      m.body[i] = f.bytes[i - begin];
    }
    m.touched = clock_;
    if (m.missing == 0 && m.completed == 0) m.completed = clock_;
  };
  // A piece joins every message of its place, type and length that it agrees with where they
  // overlap. One that agrees with none starts a variant of the latest such message with its own
  // bytes in place: a forged piece then never spoils the genuine message, and the genuine pieces
  // that come after a forged one still find each other.
  Message* latest = nullptr;
  bool joined = false;
  for (Message& m : messages_) {
    if (m.seq != f.message_seq || m.type != f.type || m.body.size() != f.length) continue;
    bool agrees = true;
    for (std::size_t i = begin; i < end && agrees; ++i) agrees = !m.have[i] || m.body[i] == f.bytes[i - begin];
    if (agrees) {
      put(m);
      joined = true;
    } else if (latest == nullptr || m.touched > latest->touched) {
      latest = &m;
    }
  }
  if (joined) return;
  Message m;
  if (latest != nullptr) {
    m = *latest;
    m.completed = 0;
    m.refused = false;
  } else {
    m.seq = f.message_seq;
    m.type = f.type;
    m.version = version;
    m.body.assign(f.length, 0);
    m.have.assign(f.length, false);
    m.missing = f.length;
  }
  make_room(f.length);
  put(m);
  messages_.push_back(std::move(m));
}

void DtlsHandshakeGate::make_room(std::size_t bytes) {
  // Refused messages go first, then incomplete ones, the least recently added to first: a flood of
  // forged pieces pushes out other pieces before a whole message that waits for its turn.
  while (!messages_.empty() && (messages_.size() >= kMaxMessages || held_bytes() + bytes > kMaxHeldBytes)) {
    auto rank = [](const Message& m) { return m.refused ? 0 : m.completed == 0 ? 1 : 2; };
    auto victim = std::min_element(messages_.begin(), messages_.end(), [&](const Message& a, const Message& b) {
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      return a.touched < b.touched;
    });
    messages_.erase(victim);
    ++dropped_;
  }
}

std::size_t DtlsHandshakeGate::held_bytes() const {
  std::size_t total = 0;
  for (const Message& m : messages_) total += m.body.size();
  for (const auto& r : sealed_) total += r.size();
  return total;
}

std::vector<std::uint8_t> DtlsHandshakeGate::next(const HandshakeExpectation& now) {
  std::vector<std::uint8_t> out;
  if (now.reads_epoch_1) {
    change_cipher_spec_waiting_ = false;
    messages_.clear();  // nothing plaintext is read any more
    for (const auto& r : sealed_) out.insert(out.end(), r.begin(), r.end());
    sealed_.clear();
    return out;
  }
  if (now.change_cipher_spec && change_cipher_spec_waiting_) {
    change_cipher_spec_waiting_ = false;
    const std::uint8_t body[] = {1};
    return make_record(dtls_content::change_cipher_spec, change_cipher_spec_version_, 0, record_seq_++, body);
  }
  std::erase_if(messages_, [&](const Message& m) { return m.seq < now.next_message_seq; });
  while (true) {
    Message* first = nullptr;
    for (Message& m : messages_) {
      if (m.seq == now.next_message_seq && m.completed != 0 && !m.refused &&
          (first == nullptr || m.completed < first->completed)) {
        first = &m;
      }
    }
    if (first == nullptr) return out;
    if (contains(now.message_types, first->type) && well_formed_message(first->type, first->body)) {
      record_seq_ = append_message_records(out, first->version, record_seq_, first->type, first->seq, first->body);
      const std::uint16_t seq = first->seq;
      std::erase_if(messages_, [&](const Message& m) { return m.seq == seq; });
      return out;
    }
    // Whole but not what the state takes here, or its lengths do not add up: never the peer's.
    first->refused = true;
    ++dropped_;
  }
}

}  // namespace molvex_platform::webrtc
