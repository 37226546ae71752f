#pragma once
// What of the peer's handshake reaches OpenSSL, and when. Until the Finished messages nothing from
// the peer's address is authenticated, and OpenSSL 3.0 reads its input trustingly: an unknown
// content type, a plaintext alert, a fragment longer than its record or a message its state does
// not expect ends the handshake; a record number far ahead moves its replay window past every
// genuine record; a message or fragment for a later place is kept and wins over the genuine one
// (a different length is refused outright). Any of these from anyone who can send from the peer's
// address ended or stalled the handshake.
//
// So the gate reads every record first and lets OpenSSL see only what its state machine takes next:
// each handshake message whole (reassembled here, fragments that disagree kept apart), in order,
// of a type that state expects and with every length field adding up; the ChangeCipherSpec only
// where it belongs; sealed records only once the peer's keys are in use, and never too short to
// open. Plaintext records get our own record numbers, so their replay window only moves forward.
// What stays open: a forgery well-formed enough to pass these checks and sent before the genuine
// message (guessing its place and type) is still read, and ends the handshake.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {

// Where OpenSSL's handshake stands, read from its state by the transport.
struct HandshakeExpectation {
  std::uint16_t next_message_seq = 0;       // the message_seq it reads next
  std::vector<std::uint8_t> message_types;  // the handshake messages its state takes next
  bool change_cipher_spec = false;          // the peer's ChangeCipherSpec comes next
  bool reads_epoch_1 = false;               // the peer's ChangeCipherSpec has been taken
  std::size_t shortest_sealed = 0;          // of an epoch-1 record body under the suite; 0: none chosen yet
};

struct GateVerdict {
  bool fatal_alert = false;  // a plaintext fatal alert, dropped
  // The oldest message_seq among messages OpenSSL has read already: the peer sent them again.
  std::optional<std::uint16_t> repeated_seq;
};

class DtlsHandshakeGate {
 public:
  explicit DtlsHandshakeGate(bool we_are_server) : we_are_server_(we_are_server) {}

  // Judges one record from the peer's address; what may reach OpenSSL later is kept here.
  GateVerdict offer(const DtlsRecord& record, const HandshakeExpectation& now);
  // The records OpenSSL may read next, as one run of bytes; empty when nothing fits `now`.
  std::vector<std::uint8_t> next(const HandshakeExpectation& now);

  std::uint64_t dropped() const { return dropped_; }
  std::size_t held_bytes() const;

  // Bounds on what a peer (or a forger) can make us keep.
  static constexpr std::uint32_t kMaxMessageBytes = 64 * 1024;  // a certificate chain, generously
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  static constexpr std::size_t kMaxMessages = 16;      // whole or being reassembled, in the window
  static constexpr std::size_t kMaxSealedRecords = 8;  // epoch 1, before the peer's ChangeCipherSpec
  static constexpr std::uint16_t kWindow = 10;         // message_seq ahead of the next, as OpenSSL's

 private:
  struct Message {
    std::uint16_t seq = 0;
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    std::vector<std::uint8_t> body;
    std::vector<bool> have;
    std::size_t missing = 0;
    std::uint64_t touched = 0;    // for eviction: the least recently added to goes first
    std::uint64_t completed = 0;  // the order messages became whole in; 0 while incomplete
    // Whole, but not what OpenSSL may read: never read, yet kept as the base of variants, since
    // the forged piece in it may sit beside genuine ones.
    bool refused = false;
  };

  void offer_handshake(const DtlsRecord& record, const HandshakeExpectation& now, GateVerdict& verdict);
  bool expected_type(std::uint8_t type) const;
  void add_fragment(const HandshakeFragment& fragment, std::uint16_t version);
  void make_room(std::size_t bytes);

  bool we_are_server_;
  std::vector<Message> messages_;
  std::deque<std::vector<std::uint8_t>> sealed_;
  bool change_cipher_spec_waiting_ = false;
  std::uint16_t change_cipher_spec_version_ = 0;
  std::uint64_t record_seq_ = 0;  // our numbers for the plaintext records OpenSSL reads
  std::uint64_t clock_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace molvex_platform::webrtc
