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

GateVerdict DtlsHandshakeGate::offer(const DtlsRecord& record, const HandshakeExpectation& now, std::uint64_t datagram) {
  GateVerdict verdict;
  const bool dtls_version = (record.version >> 8) == 0xFE;
  if (record.type < dtls_content::change_cipher_spec || record.type > dtls_content::application_data || !dtls_version) {
    ++dropped_;  // heartbeat, the connection-ID type 25 and the like: OpenSSL ends the handshake on them
    return verdict;
  }
  if (record.epoch == 0) {
    switch (record.type) {
      case dtls_content::handshake:
        offer_handshake(record, now, datagram, verdict);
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
                                        std::uint64_t datagram, GateVerdict& verdict) {
  auto fragments = split_fragments(record.body, kMaxMessageBytes);
  const bool sane = fragments && std::all_of(fragments->begin(), fragments->end(),
                                             [&](const HandshakeFragment& f) { return expected_type(f.type); });
  if (!sane) {
    ++dropped_;
    return;
  }
  const std::uint8_t hello = we_are_server_ ? dtls_message::client_hello : dtls_message::hello_verify_request;
  bool kept = false;
  for (const HandshakeFragment& f : *fragments) {
    const bool is_hello = f.type == hello;
    if (f.message_seq < now.next_message_seq) {
      // Already read: the peer sent its flight again (a retransmission), or someone repeats it.
      if (!verdict.repeated_seq || f.message_seq < *verdict.repeated_seq) verdict.repeated_seq = f.message_seq;
      kept = true;
      if (!is_hello) continue;  // a hello still goes to the transport, which judges its cookie
    }
    // An empty piece of a message that has bytes says nothing (OpenSSL would read it as the whole).
    if (f.message_seq >= now.next_message_seq + kWindow || (f.bytes.empty() && f.length > 0)) continue;
    if (Message* m = add_fragment(f, record.version, datagram); m != nullptr && is_hello && m->missing == 0) {
      hand_over_hello(*m, record, now, verdict);
    }
    kept = true;
  }
  if (!kept) ++dropped_;
}

void DtlsHandshakeGate::hand_over_hello(Message& m, const DtlsRecord& record, const HandshakeExpectation& now,
                                        GateVerdict& verdict) {
  // A HelloVerifyRequest answers our first ClientHello only if it came after it, and in the
  // server's first message.
  const bool answers_us = we_are_server_ || (m.seq == 0 && now.hello_sent_after && m.completed_in > *now.hello_sent_after);
  if (answers_us && well_formed_message(m.type, m.body)) {
    verdict.hellos.push_back({m.type, m.seq, m.version, record.sequence, m.body});
  } else {
    ++dropped_;
  }
  const std::uint64_t id = m.id;
  std::erase_if(messages_, [&](const Message& x) { return x.id == id; });
}

DtlsHandshakeGate::Message* DtlsHandshakeGate::add_fragment(const HandshakeFragment& f, std::uint16_t version,
                                                            std::uint64_t datagram) {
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
    if (begin == 0 && end == m.body.size() && m.whole_in.size() < 4 &&
        std::find(m.whole_in.begin(), m.whole_in.end(), datagram) == m.whole_in.end()) {
      m.whole_in.push_back(datagram);
    }
    if (m.missing == 0 && m.completed == 0) {
      m.completed = clock_;
      m.completed_in = datagram;
    }
  };
  // A piece joins every message of its place, type and length that it agrees with where they
  // overlap. One that agrees with none starts a variant of the latest such message with its own
  // bytes in place: a forged piece then never spoils the genuine message, and the genuine pieces
  // that come after a forged one still find each other.
  Message* latest = nullptr;
  Message* joined = nullptr;
  for (Message& m : messages_) {
    if (m.seq != f.message_seq || m.type != f.type || m.body.size() != f.length) continue;
    bool agrees = true;
    for (std::size_t i = begin; i < end && agrees; ++i) agrees = !m.have[i] || m.body[i] == f.bytes[i - begin];
    if (agrees) {
      put(m);
      if (joined == nullptr || (m.missing == 0 && joined->missing != 0)) joined = &m;
    } else if (latest == nullptr || m.touched > latest->touched) {
      latest = &m;
    }
  }
  if (joined != nullptr) return joined;
  Message m;
  if (latest != nullptr) {
    m = *latest;
    m.completed = 0;
    m.completed_in = 0;
    m.whole_in.clear();
    m.refused = false;
    m.vouched = false;
    m.matches = -1;
  } else {
    m.seq = f.message_seq;
    m.type = f.type;
    m.version = version;
    m.body.assign(f.length, 0);
    m.have.assign(f.length, false);
    m.missing = f.length;
    m.first_datagram = datagram;
  }
  m.id = clock_;
  make_room(f.length);
  put(m);
  messages_.push_back(std::move(m));
  return &messages_.back();
}

void DtlsHandshakeGate::make_room(std::size_t bytes) {
  // Refused messages go first, then incomplete ones, the least recently added to first: a flood of
  // forged pieces pushes out other pieces before a whole message that waits for its turn, and a
  // message a signature vouched for goes last.
  while (!messages_.empty() && (messages_.size() >= kMaxMessages || held_bytes() + bytes > kMaxHeldBytes)) {
    auto rank = [](const Message& m) { return m.refused ? 0 : m.completed == 0 ? 1 : m.vouched ? 3 : 2; };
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

std::vector<const DtlsHandshakeGate::Message*> DtlsHandshakeGate::whole(std::uint16_t seq, std::uint8_t type) const {
  std::vector<const Message*> out;
  for (const Message& m : messages_) {
    if (m.seq == seq && m.type == type && m.completed != 0 && !m.refused && well_formed_message(type, m.body)) {
      out.push_back(&m);
    }
  }
  return out;
}

void DtlsHandshakeGate::vouch(const std::vector<const Message*>& proven) {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint16_t> places;
  for (const Message* m : proven) {
    ids.push_back(m->id);
    places.push_back(m->seq);
    proof_datagrams_.insert(m->whole_in.begin(), m->whole_in.end());
    const std::uint64_t arrived = m->whole_in.empty() ? m->completed_in : m->whole_in.front();
    proof_anchor_ = proof_anchor_ == 0 ? arrived : std::min(proof_anchor_, arrived);
  }
  auto has = [](const auto& list, auto value) { return std::find(list.begin(), list.end(), value) != list.end(); };
  // The other variants at those places can never be read now.
  dropped_ += std::erase_if(messages_, [&](const Message& m) { return has(places, m.seq) && !has(ids, m.id); });
  for (Message& m : messages_) m.vouched = m.vouched || has(ids, m.id);
  failed_proofs_.clear();
}

// The certificates the description names first. One it does not name still counts if its key
// signed the flight (over our random, which only the peer has seen): the peer's own flight with the
// wrong certificate (or a signalling server that changed the fingerprint), which OpenSSL then refuses
// at once and tells the peer, as it always did; a forger cannot sign over a random it never saw.
std::vector<const DtlsHandshakeGate::Message*> DtlsHandshakeGate::matching_first(std::vector<const Message*> certificates) {
  std::stable_partition(certificates.begin(), certificates.end(), [&](const Message* c) {
    if (c->matches < 0) c->matches = proofs_.certificate_matches && proofs_.certificate_matches(c->body) ? 1 : 0;
    return c->matches == 1;
  });
  return certificates;
}

// We are the client: a ServerHello at `seq` is read only with the Certificate and ServerKeyExchange
// after it, the latter signed by the former over both randoms.
bool DtlsHandshakeGate::prove_server_flight(std::uint16_t seq) {
  using namespace dtls_message;
  if (!proofs_.server_key_exchange_signed) return false;
  const auto hellos = whole(seq, server_hello);
  const auto certificates = matching_first(whole(static_cast<std::uint16_t>(seq + 1), certificate));
  const auto exchanges = whole(static_cast<std::uint16_t>(seq + 2), server_key_exchange);
  for (const Message* c : certificates) {
    for (const Message* h : hellos) {
      for (const Message* x : exchanges) {
        const auto key = std::make_tuple(h->id, c->id, x->id);
        if (failed_proofs_.contains(key)) continue;
        if (proofs_.server_key_exchange_signed(c->body, h->body, x->body)) {
          vouch({h, c, x});
          return true;
        }
        if (failed_proofs_.size() == kMaxFailedProofs) failed_proofs_.clear();
        failed_proofs_.insert(key);
      }
    }
  }
  return false;
}

// We are the server: the client's Certificate at `seq` is read only with the ClientKeyExchange and
// CertificateVerify after it, the latter signed by it over the transcript.
bool DtlsHandshakeGate::prove_client_flight(std::uint16_t seq) {
  using namespace dtls_message;
  if (!proofs_.certificate_verify_signed) return false;
  const auto certificates = matching_first(whole(seq, certificate));
  const auto exchanges = whole(static_cast<std::uint16_t>(seq + 1), client_key_exchange);
  const auto verifies = whole(static_cast<std::uint16_t>(seq + 2), certificate_verify);
  for (const Message* c : certificates) {
    for (const Message* x : exchanges) {
      for (const Message* v : verifies) {
        const auto key = std::make_tuple(c->id, x->id, v->id);
        if (failed_proofs_.contains(key)) continue;
        if (proofs_.certificate_verify_signed(seq, c->body, x->body, v->body)) {
          vouch({c, x, v});
          return true;
        }
        if (failed_proofs_.size() == kMaxFailedProofs) failed_proofs_.clear();
        failed_proofs_.insert(key);
      }
    }
  }
  return false;
}

// The variant OpenSSL may read at `seq`, or none yet.
const DtlsHandshakeGate::Message* DtlsHandshakeGate::choose(std::uint16_t seq, const HandshakeExpectation& now) {
  using namespace dtls_message;
  // Whole but not what the state takes here, or its lengths do not add up: never the peer's.
  for (Message& m : messages_) {
    if (m.seq == seq && m.completed != 0 && !m.refused &&
        (!contains(now.message_types, m.type) || !well_formed_message(m.type, m.body))) {
      m.refused = true;
      ++dropped_;
    }
  }
  auto earliest = [&](auto&& fits) {
    const Message* pick = nullptr;
    for (const Message& m : messages_) {
      if (m.seq == seq && m.completed != 0 && !m.refused && fits(m) && (pick == nullptr || m.completed < pick->completed)) {
        pick = &m;
      }
    }
    return pick;
  };
  if (const Message* m = earliest([](const Message& x) { return x.vouched; })) return m;
  const Message* any = earliest([](const Message&) { return true; });
  if (any == nullptr) return nullptr;
  // What a signature can cover waits for it.
  if (!we_are_server_ && any->type == server_hello) {
    return prove_server_flight(seq) ? earliest([](const Message& x) { return x.vouched; }) : nullptr;
  }
  if (we_are_server_ && any->type == certificate) {
    return prove_client_flight(seq) ? earliest([](const Message& x) { return x.vouched; }) : nullptr;
  }
  const bool needs_proof = we_are_server_ ? (any->type == client_key_exchange || any->type == certificate_verify)
                                          : (any->type == certificate || any->type == server_key_exchange);
  if (needs_proof || any->type == client_hello || any->type == hello_verify_request) return nullptr;
  // Nothing signs the rest (a CertificateRequest, a ServerHelloDone): a datagram that carried a proven
  // message carried the genuine one, and one from before the proof never does. (A piece anyone can
  // guess may join a message from anywhere: only datagrams that carried it whole say where it came from.)
  auto carried_in = [&](const Message& x, auto&& fits) {
    if (x.whole_in.empty()) return fits(x.first_datagram);
    return std::any_of(x.whole_in.begin(), x.whole_in.end(), fits);
  };
  if (const Message* m = earliest([&](const Message& x) {
        return carried_in(x, [&](std::uint64_t d) { return proof_datagrams_.contains(d); });
      })) {
    return m;
  }
  if (proof_anchor_ == 0) return nullptr;
  return earliest([&](const Message& x) { return carried_in(x, [&](std::uint64_t d) { return d >= proof_anchor_; }); });
}

std::vector<std::uint8_t> DtlsHandshakeGate::wrap(std::uint8_t type, std::uint16_t message_seq, std::uint16_t version,
                                                  Bytes body) {
  std::vector<std::uint8_t> out;
  record_seq_ = append_message_records(out, version, record_seq_, type, message_seq, body);
  return out;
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
  const Message* m = choose(now.next_message_seq, now);
  if (m == nullptr) return out;
  out = wrap(m->type, m->seq, m->version, m->body);
  const std::uint16_t seq = m->seq;
  std::erase_if(messages_, [&](const Message& x) { return x.seq == seq; });
  return out;
}

}  // namespace molvex_platform::webrtc
