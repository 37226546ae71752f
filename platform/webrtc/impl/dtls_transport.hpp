#pragma once
// DTLS 1.2 over the ICE transport (OpenSSL with a memory BIO in and a datagram-per-write BIO out).
// The handshake cannot finish unless the verifier accepts the peer certificate's SHA-256 fingerprint:
// the verifier is handed in by the object that holds the remote description. On success it exports
// the SRTP keys (use_srtp, RFC 5764) before reporting connected. Network thread only, but send().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/impl/certificate.hpp"
#include "platform/webrtc/impl/dtls_bio.hpp"
#include "platform/webrtc/impl/dtls_flights.hpp"
#include "platform/webrtc/impl/dtls_handshake_gate.hpp"
#include "platform/webrtc/impl/dtls_hello_verify.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/transport.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace molvex_platform::webrtc {

enum class DtlsRole { client, server };  // a=setup:active is the client

enum class DtlsState { new_, connecting, connected, closed, failed };
std::string_view dtls_state_name(DtlsState state);

enum class SrtpProfile { aes128_cm_sha1_80, aead_aes_128_gcm };

// Keying material from EXTRACTOR-dtls_srtp: client key, server key, client salt, server salt.
struct SrtpKeying {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  std::vector<std::uint8_t> material;
  bool local_is_client = false;
};

// Gets the peer certificate's fingerprint ("AB:CD:..."); true only when the remote description
// carries exactly that sha-256 fingerprint.
using FingerprintVerifier = std::function<bool(std::string_view sha256_fingerprint)>;

struct DtlsCallbacks {
  std::function<void(DtlsState)> on_state;
  // Runs once, just before on_state(connected); no keying when the peer offered no SRTP profile.
  std::function<void(const std::optional<SrtpKeying>&)> on_keys;
  std::function<void(Bytes)> on_data;  // application data (the SCTP association, later)
};

class DtlsTransport final : public Transport {
 public:
  DtlsTransport(NetworkThread& thread, Transport& lower, std::shared_ptr<const Certificate> certificate,
                DtlsRole role, FingerprintVerifier verifier, DtlsCallbacks callbacks);
  ~DtlsTransport() override;

  // Starts the handshake (the client sends its hello) and the retransmission timer. After start the
  // handshake must finish within handshake_timeout_ms or the transport fails. Called again while
  // the handshake runs (the path below became usable), it sends our latest flight again.
  void start(std::uint32_t handshake_timeout_ms = 30000);
  // Both ends' ICE passwords (hello_proof_key): our ClientHellos prove we know them, and as server we
  // read a ClientHello that proves it at once. Set before start() and the first record; without it
  // every ClientHello goes through the cookie exchange.
  void set_hello_key(std::vector<std::uint8_t> key) { hello_key_ = std::move(key); }
  // One datagram whose first byte is 20..63.
  void receive(Bytes record);
  bool send(Bytes data) override;  // application data once connected
  // A burst of application data: each packet one record, all of them handed down as one burst.
  void send_batch(const PacketBatch& packets) override;
  // Sends close_notify once; further records are ignored.
  void close();
  DtlsState state() const { return state_; }
  DtlsRole role() const { return role_; }
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }

 private:
  static int verify_peer(void* store, void* self);
  // One try at the handshake. OpenSSL cannot un-read a message, so when the peer's messages show
  // that this try answered a forgery (a cookie the server never gave, a client that started over), a
  // new try starts with a fresh SSL object under the same certificate.
  bool begin_session();
  bool set_hello_callbacks();  // on the context (dtls_transport_hellos)
  void end_session();
  FlightProofs proofs();
  void on_handshake_message(bool written, const std::uint8_t* message, std::size_t length);
  void take_handshake_record(const DtlsRecord& record);
  void take_client_hello(const GateHello& hello);
  bool restart_server();
  void hold_client_hello(const GateHello& hello);
  void answer_client_hello(const GateHello& hello, Bytes random);
  void accept_client_hello(const GateHello& hello, Bytes random, bool with_cookie);
  void take_hello_verify_request(const GateHello& hello);
  void consider_hello_verify();
  void feed_hello_verify(const std::vector<std::uint8_t>& request);
  void note_hello_sent();
  void feed_openssl();
  HandshakeExpectation expectation() const;
  void drive();
  void after_handshake();
  void arm_retransmit();
  int write_flight(const std::function<int()>& step, bool new_flight);
  void count_dropped(std::uint64_t records);
  void fail(std::string_view why);
  void set_state(DtlsState state);

  NetworkThread& thread_;
  Transport& lower_;
  std::shared_ptr<const Certificate> certificate_;
  DtlsRole role_;
  FingerprintVerifier verifier_;
  DtlsCallbacks callbacks_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  void* in_bio_ = nullptr;  // owned by ssl_
  DtlsState state_ = DtlsState::new_;
  bool started_ = false;
  bool handshake_done_ = false;
  std::string peer_fingerprint_;
  static constexpr std::size_t kMaxRecordPlaintext = 16384 + 1024;  // 2^14 plus slack for extensions
  std::vector<std::uint8_t> read_buffer_;
  std::size_t shortest_body_ = 0;  // of a record the negotiated suite seals
  std::vector<std::uint8_t> kept_;  // the records of a datagram that may be the peer's
  std::uint64_t dropped_records_ = 0;  // ours after the handshake; the gate counts its own
  std::unique_ptr<DtlsHandshakeGate> gate_;  // until the handshake is done
  std::uint64_t datagrams_ = 0;  // from the peer's address, numbered for the gate
  bool unauthenticated_alert_ = false;  // a plaintext fatal alert came from the peer's address
  // The latest plaintext fatal alert, and the latest other record, from the peer's address: a peer
  // that refused us falls silent after its alert, one still shaking hands goes on sending.
  std::chrono::steady_clock::time_point alert_at_{}, other_record_at_{};

  // The cookie exchange, across tries.
  std::vector<std::uint8_t> hello_key_;
  HelloCookies cookies_;          // we are the server
  std::optional<GateHello> held_hello_;  // the latest ClientHello that proves nothing, while we hold back
  std::optional<std::chrono::steady_clock::time_point> first_unproven_at_;
  std::chrono::steady_clock::time_point hello_answered_at_{};
  bool hello_answered_ = false;
  std::vector<std::uint8_t> answered_random_;  // of the ClientHello answered last
  int server_restarts_ = 0;
  HelloVerifyChoice hello_choice_;  // we are the client
  std::optional<std::uint64_t> hello_sent_after_;
  std::vector<std::vector<std::uint8_t>> our_randoms_;  // of each try's ClientHello
  Timer hello_timer_;

  // This try's: where OpenSSL's handshake stands.
  std::uint16_t next_message_seq_ = 0;  // the peer's next handshake message, as OpenSSL counts
  // The transcript so far (from the first hello after the cookie exchange), as OpenSSL hashes it.
  std::vector<std::uint8_t> transcript_;
  std::uint16_t transcript_written_ = 0;  // our next message_seq not in it yet
  bool server_answered_ = false;  // we are the client: a ServerHello was read
  std::optional<std::vector<std::uint8_t>> cookie_taken_;  // we are the client: the cookie we answered
  int unanswered_hellos_ = 0;     // retransmissions of our ClientHello with it
  std::vector<std::uint8_t> accepted_random_;  // we are the server: of the ClientHello read
  bool accepted_with_cookie_ = false;
  // Our latest flight as sent, to answer the peer's repeat of its own previous flight.
  DtlsFlights flights_;
  int resends_after_handshake_ = 0;
  DtlsOutput output_;
  PacketBatch sealed_;  // the records of the burst being sent
  Timer retransmit_timer_;
  Timer deadline_timer_;
  Timer refusal_timer_;
};

}  // namespace molvex_platform::webrtc
