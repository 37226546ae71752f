#pragma once
// What of the peer's handshake reaches OpenSSL, and when. Until the Finished messages nothing from
// the peer's address is authenticated, and OpenSSL 3.0 reads its input trustingly: an unknown
// content type, a plaintext alert, a fragment longer than its record or a message its state does
// not expect ends the handshake; a record number far ahead moves its replay window past every
// genuine record; and a message it has read can never be taken back, so a forged one that fits
// decides the handshake. Any of these from anyone who can send from the peer's address ended or
// stalled the handshake.
//
// So the gate reads every record first and lets OpenSSL see only what its state machine takes next:
// each handshake message whole (reassembled here, fragments that disagree kept apart as variants),
// in order, of a type that state expects and with every length field adding up; the
// ChangeCipherSpec only where it belongs; sealed records only once the peer's keys are in use, and
// never too short to open. Plaintext records get our own record numbers, so their replay window
// only moves forward.
//
// And a message is read only once the peer's certificate vouches for it. The server's ServerHello,
// Certificate and ServerKeyExchange wait until that Certificate's key signed that ServerKeyExchange
// over our random and that ServerHello's; the client's Certificate, ClientKeyExchange and
// CertificateVerify until its CertificateVerify signed the transcript with them (which holds our
// random). Whether the certificate is the one the remote description names is OpenSSL's to judge,
// as before: only the peer can sign over our random. What no signature covers (a CertificateRequest, a ServerHelloDone) is taken from the
// datagrams that carried the proven messages, or failing that from those that came after them, never
// from before. Hellos are not the gate's to pass: a ClientHello (we are the server) and a
// HelloVerifyRequest (we are the client) go to the transport, which runs the cookie exchange.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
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
  // The client's: our first ClientHello left after the peer's datagram with this number arrived
  // (none yet: unset). Only a HelloVerifyRequest from a later datagram can answer it.
  std::optional<std::uint64_t> hello_sent_after;
};

// The proofs the gate cannot make itself, a table of operations filled in by the transport.
struct FlightProofs {
  // The Certificate message's first certificate is the one the remote description names (those are
  // tried first).
  std::function<bool(Bytes certificate)> certificate_matches;
  // We are the client: the ServerKeyExchange is signed by that certificate over our random and the
  // ServerHello's.
  std::function<bool(Bytes certificate, Bytes server_hello, Bytes server_key_exchange)> server_key_exchange_signed;
  // We are the server: the CertificateVerify is signed by that certificate over the transcript up to
  // and with this Certificate (at `certificate_seq`) and ClientKeyExchange.
  std::function<bool(std::uint16_t certificate_seq, Bytes certificate, Bytes client_key_exchange,
                     Bytes certificate_verify)>
      certificate_verify_signed;
};

// A whole hello for the transport: a ClientHello from the peer's address (we are the server), or a
// HelloVerifyRequest that came after our first ClientHello (we are the client).
struct GateHello {
  std::uint8_t type = 0;
  std::uint16_t message_seq = 0;
  std::uint16_t version = 0;   // of the record that completed it
  std::uint64_t record_seq = 0;
  std::vector<std::uint8_t> body;
};

struct GateVerdict {
  bool fatal_alert = false;  // a plaintext fatal alert, dropped
  // The oldest message_seq among messages OpenSSL has read already: the peer sent them again.
  std::optional<std::uint16_t> repeated_seq;
  std::vector<GateHello> hellos;
};

class DtlsHandshakeGate {
 public:
  DtlsHandshakeGate(bool we_are_server, FlightProofs proofs) : we_are_server_(we_are_server), proofs_(std::move(proofs)) {}

  // Judges one record from the peer's address, from the datagram numbered `datagram` (rising, one
  // number per datagram); what may reach OpenSSL later is kept here.
  GateVerdict offer(const DtlsRecord& record, const HandshakeExpectation& now, std::uint64_t datagram);
  // The records OpenSSL may read next, as one run of bytes; empty when nothing fits `now`.
  std::vector<std::uint8_t> next(const HandshakeExpectation& now);
  // One whole handshake message as plaintext records under our numbering, for the transport to
  // hand OpenSSL itself (the hellos of the cookie exchange).
  std::vector<std::uint8_t> wrap(std::uint8_t type, std::uint16_t message_seq, std::uint16_t version, Bytes body);

  std::uint64_t dropped() const { return dropped_; }
  std::size_t held_bytes() const;

  // Bounds on what a peer (or a forger) can make us keep.
  static constexpr std::uint32_t kMaxMessageBytes = 64 * 1024;  // a certificate chain, generously
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  static constexpr std::size_t kMaxMessages = 16;      // whole or being reassembled, in the window
  static constexpr std::size_t kMaxSealedRecords = 8;  // epoch 1, before the peer's ChangeCipherSpec
  static constexpr std::uint16_t kWindow = 10;         // message_seq ahead of the next, as OpenSSL's
  static constexpr std::size_t kMaxFailedProofs = 256;  // combinations of variants already found wanting

 private:
  struct Message {
    std::uint64_t id = 0;
    std::uint16_t seq = 0;
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    std::vector<std::uint8_t> body;
    std::vector<bool> have;
    std::size_t missing = 0;
    std::uint64_t touched = 0;    // for eviction: the least recently added to goes first
    std::uint64_t completed = 0;  // the order messages became whole in; 0 while incomplete
    // The datagrams that brought it: its first piece, the one that made it whole, and (a few of)
    // those that carried it whole in one piece.
    std::uint64_t first_datagram = 0;
    std::uint64_t completed_in = 0;
    std::vector<std::uint64_t> whole_in;
    // Whole, but not what OpenSSL may read: never read, yet kept as the base of variants, since
    // the forged piece in it may sit beside genuine ones.
    bool refused = false;
    bool vouched = false;  // a signature of the peer's certificate covers it: read it, and none other at its place
    mutable std::int8_t matches = -1;  // a Certificate: the description names it (1) or not (0); -1 not asked yet
  };

  void offer_handshake(const DtlsRecord& record, const HandshakeExpectation& now, std::uint64_t datagram,
                       GateVerdict& verdict);
  bool expected_type(std::uint8_t type) const;
  Message* add_fragment(const HandshakeFragment& fragment, std::uint16_t version, std::uint64_t datagram);
  void make_room(std::size_t bytes);
  void hand_over_hello(Message& message, const DtlsRecord& record, const HandshakeExpectation& now,
                       GateVerdict& verdict);
  std::vector<const Message*> whole(std::uint16_t seq, std::uint8_t type) const;
  std::vector<const Message*> matching_first(std::vector<const Message*> certificates);
  bool prove_server_flight(std::uint16_t seq);
  bool prove_client_flight(std::uint16_t seq);
  void vouch(const std::vector<const Message*>& proven);
  const Message* choose(std::uint16_t seq, const HandshakeExpectation& now);

  bool we_are_server_;
  FlightProofs proofs_;
  std::vector<Message> messages_;
  std::deque<std::vector<std::uint8_t>> sealed_;
  bool change_cipher_spec_waiting_ = false;
  std::uint16_t change_cipher_spec_version_ = 0;
  std::uint64_t record_seq_ = 0;  // our numbers for the plaintext records OpenSSL reads
  std::uint64_t clock_ = 0;
  std::uint64_t dropped_ = 0;
  // The datagrams that carried a proven message whole (nobody else could have sent them), and the
  // first that brought one: what nothing signs is taken from the former, or from after the latter.
  std::set<std::uint64_t> proof_datagrams_;
  std::uint64_t proof_anchor_ = 0;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> failed_proofs_;
};

}  // namespace molvex_platform::webrtc
