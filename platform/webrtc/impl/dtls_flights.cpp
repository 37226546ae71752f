#include "platform/webrtc/impl/dtls_flights.hpp"

#include <algorithm>
#include <map>

#include "platform/webrtc/impl/dtls_flight_checks.hpp"
#include "platform/webrtc/impl/dtls_handshake_gate.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {

// OpenSSL counts its timer as run out 15 ms early, so a peer's answer that comes just before our
// retransmission falls due is read in the same step as that retransmission: the step writes our
// previous flight again and then the flight that answers the peer. The previous flight was answered,
// so its second copy goes nowhere useful, and it can do harm: a ClientHello without the cookie,
// beside the one with it, draws another HelloVerifyRequest from the server, whose answer is yet
// another ClientHello; a server that starts over on each (werift) never finishes.
void DtlsFlights::drop_stale_resends() {
  // Each write holds one or more records; only epoch-0 handshake messages can be told apart, by
  // their message_seq against what we had sent before this step.
  enum class Kind { other, resent, fresh };
  const std::uint16_t sent_before = next_own_seq_;
  std::vector<Kind> kinds;
  kinds.reserve(written_.size());
  bool wrote_fresh = false;
  for (const auto& write : written_) {
    Kind kind = Kind::resent;
    for (const DtlsRecord& record : split_records(write).records) {
      if (record.type != dtls_content::handshake || record.epoch != 0 || record.body.size() < kDtlsFragmentHeaderSize) {
        kind = Kind::other;
        break;
      }
      const auto seq = static_cast<std::uint16_t>(record.body[4] << 8 | record.body[5]);
      next_own_seq_ = std::max(next_own_seq_, static_cast<std::uint16_t>(seq + 1));
      if (seq >= sent_before) kind = Kind::fresh;
    }
    wrote_fresh = wrote_fresh || kind == Kind::fresh;
    kinds.push_back(kind);
  }
  if (!wrote_fresh) return;  // a retransmission alone is OpenSSL's to send
  Writes kept;
  for (std::size_t i = 0; i < written_.size(); ++i) {
    if (kinds[i] != Kind::resent) kept.push_back(std::move(written_[i]));
  }
  written_ = std::move(kept);
}

void DtlsFlights::send_written(bool new_flight, std::uint16_t answer_from, Clock::time_point now) {
  if (written_.empty()) return;
  // OpenSSL sends a flight's first transmission as one datagram where it fits, but each record of a
  // retransmission alone: a peer that acts on part of a flight (werift answers a server flight
  // that lost its CertificateRequest, without a certificate) then goes on wrongly. Records share
  // datagrams up to the MTU (less the IPv4 and UDP headers), so a flight mostly arrives whole or
  // not at all.
  constexpr std::size_t kDatagramBudget = kLinkMtu - 28;
  flight_.clear();
  for (auto& record : written_) {
    if (!flight_.empty() && flight_.back().size() + record.size() <= kDatagramBudget) {
      flight_.back().insert(flight_.back().end(), record.begin(), record.end());
    } else {
      flight_.push_back(std::move(record));
    }
  }
  written_.clear();
  for (const auto& datagram : flight_) lower_.send(datagram);
  if (new_flight) answer_from_ = answer_from;
  sent_at_ = now;
}

void DtlsFlights::send_again(Clock::time_point now) {
  for (const auto& datagram : flight_) lower_.send(datagram);
  sent_at_ = now;
}

bool DtlsFlights::answer_repeat(Clock::time_point now) {
  if (flight_.empty() || now - answered_at_ < kAnswerGap) return false;
  answered_at_ = now;
  send_again(now);
  return true;
}

void DtlsFlights::reset() {
  written_.clear();
  flight_.clear();
  answer_from_ = 0;
  next_own_seq_ = 0;
}

void append_own_messages(const DtlsFlights::Writes& writes, std::vector<std::uint8_t>& transcript,
                         std::uint16_t& next_seq) {
  struct Piece {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    std::size_t have = 0;
    bool started = false;
  };
  std::map<std::uint16_t, Piece> messages;
  for (const auto& write : writes) {
    for (const DtlsRecord& record : split_records(write).records) {
      if (record.type != dtls_content::handshake || record.epoch != 0) continue;
      const auto fragments = split_fragments(record.body, DtlsHandshakeGate::kMaxMessageBytes);
      if (!fragments) continue;
      for (const HandshakeFragment& f : *fragments) {
        if (f.message_seq < next_seq || f.type == dtls_message::hello_verify_request) continue;
        Piece& piece = messages[f.message_seq];
        if (!piece.started || piece.body.size() != f.length) piece = {f.type, std::vector<std::uint8_t>(f.length), 0, true};
        std::copy(f.bytes.begin(), f.bytes.end(), piece.body.begin() + f.offset);
        piece.have += f.bytes.size();
      }
    }
  }
  for (const auto& [seq, piece] : messages) {
    if (seq != next_seq || piece.have < piece.body.size()) break;
    append_transcript(transcript, piece.type, seq, piece.body);
    next_seq = static_cast<std::uint16_t>(seq + 1);
  }
}

}  // namespace molvex_platform::webrtc
