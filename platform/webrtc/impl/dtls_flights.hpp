#pragma once
// Our handshake flights as OpenSSL writes them and as we send them (RFC 6347 section 4.2.4). The
// records of one step go out packed into datagrams up to the MTU; a step that begins a new flight
// sheds the copy of the previous flight OpenSSL wrote just before it; the latest flight is kept to
// answer the peer's repeat of its own (OpenSSL only resends on its timer, which the transport arms).
// No OpenSSL here: records in, datagrams out to the transport below.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

class DtlsFlights {
 public:
  using Clock = std::chrono::steady_clock;
  using Writes = std::vector<std::vector<std::uint8_t>>;
  // Chromium's handshake MTU; a flight larger than this is fragmented by OpenSSL into separate writes.
  static constexpr long kLinkMtu = 1200;
  // We answer the peer's repeats at most this often: a flight of several datagrams arrives as a
  // burst and asks once, and a forger repeating plaintext records gets little out of us.
  static constexpr auto kAnswerGap = std::chrono::milliseconds(40);

  explicit DtlsFlights(Transport& lower) : lower_(lower) {}

  // Where OpenSSL's writes of one step are collected (DtlsOutput::flight).
  Writes* collect() {
    written_.clear();
    return &written_;
  }
  // The step just collected began a new flight (it was not a retransmission on OpenSSL's timer):
  // a copy of the previous flight written in the same step is dropped.
  void drop_stale_resends();
  const Writes& written() const { return written_; }
  // Sends the step's writes, packed, as our latest flight; nothing when the step wrote nothing.
  // `answer_from`: for a new flight, the peer's first message_seq of the flight that answers it.
  void send_written(bool new_flight, std::uint16_t answer_from, Clock::time_point now);
  void send_again(Clock::time_point now);
  // The peer repeated its own flight: ours was lost. False when ours is answered too often already.
  bool answer_repeat(Clock::time_point now);

  Clock::time_point sent_at() const { return sent_at_; }
  // The peer's messages from here on belong to the flight that answers our latest.
  std::uint16_t answer_from() const { return answer_from_; }
  // Of our own handshake messages, past all we have sent.
  std::uint16_t next_own_seq() const { return next_own_seq_; }
  bool empty() const { return flight_.empty(); }
  void forget() { flight_.clear(); }  // nothing of ours will need sending again
  void reset();  // a new try at the handshake

 private:
  Transport& lower_;
  Writes written_;  // of the step being collected
  Writes flight_;   // our latest flight as sent
  std::uint16_t answer_from_ = 0;
  std::uint16_t next_own_seq_ = 0;
  Clock::time_point sent_at_{};
  Clock::time_point answered_at_{};
};

// Our handshake messages among `writes`, whole, into `transcript` from `next_seq` on (each once:
// retransmissions and resends repeat them); `next_seq` moves past them. What OpenSSL reports
// writing is not the message once it went in fragments, so the transcript takes them from here.
void append_own_messages(const DtlsFlights::Writes& writes, std::vector<std::uint8_t>& transcript,
                         std::uint16_t& next_seq);

}  // namespace molvex_platform::webrtc
