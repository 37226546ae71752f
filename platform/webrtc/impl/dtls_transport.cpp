#include "platform/webrtc/impl/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/base/log.hpp"
#include "platform/webrtc/impl/dtls_bio.hpp"
#include "platform/webrtc/impl/dtls_flight_checks.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kDtlsTransportLog = "webrtc::dtls";
constexpr unsigned int kFirstRetransmitUs = 100'000;
// The longest wait between retransmissions: with 20 % loss each way an exchange fails a third of
// the time, and a 4 s wait made one handshake in a hundred take 10 s. OpenSSL gives up after 12
// unanswered retransmissions of one flight: 17 s at this pace, past an ICE failure (12.6 s).
constexpr unsigned int kMaxRetransmitUs = 2'000'000;
// AEAD suites only: every forged record then fails its tag, which OpenSSL drops quietly, and the
// shortest record a suite can seal is known (CBC suites with encrypt-then-MAC end on a bad MAC).
constexpr const char* kDtlsCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// With renegotiation off the peer's records stay in the epoch the handshake ended with.
constexpr std::uint16_t kDtlsDataEpoch = 1;

// The shortest body a record of the suite can have: explicit nonce and tag (AES-GCM), or the tag.
std::size_t shortest_sealed_body(const SSL_CIPHER* cipher) {
  if (cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) return 16;
  return 8 + 16;
}

// Resends of our last flight after the handshake, in answer to the peer repeating its own: the
// server's final flight is sent once, and only the peer's repeat says it was lost. Bounded, since
// anyone can repeat a plaintext record; the peer's sealed data proves nothing here (werift sends
// its first before it has our Finished).
constexpr int kMostResendsAfterHandshake = 8;
// A plaintext fatal alert proves nothing, so it never ends the handshake by itself; but a peer that
// really refused us (our certificate does not match its description) sends nothing after it. Silence
// this long after the latest such alert ends the handshake then, not at its deadline. A live peer
// answers each of our retransmissions (at most 2 s apart) and resends on its own timer meanwhile.
constexpr std::uint32_t kRefusalSilenceMs = 5000;
std::string ssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

}  // namespace

std::string_view dtls_state_name(DtlsState state) {
  switch (state) {
    case DtlsState::new_: return "new";
    case DtlsState::connecting: return "connecting";
    case DtlsState::connected: return "connected";
    case DtlsState::closed: return "closed";
    case DtlsState::failed: return "failed";
  }
  return "new";
}

DtlsTransport::DtlsTransport(NetworkThread& thread, Transport& lower, std::shared_ptr<const Certificate> certificate,
                             DtlsRole role, FingerprintVerifier verifier, DtlsCallbacks callbacks)
    : thread_(thread), lower_(lower), certificate_(std::move(certificate)), role_(role),
      verifier_(std::move(verifier)), callbacks_(std::move(callbacks)), flights_(lower_), output_{&lower_, nullptr} {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  bool ok = ctx_ != nullptr && certificate_ != nullptr;
  ok = ok && SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_use_certificate(ctx_, certificate_->x509()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) == 1;
  // Returns 0 on success, unlike its neighbours.
  ok = ok && SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
  ok = ok && SSL_CTX_set_cipher_list(ctx_, kDtlsCiphers) == 1;
  if (ok) {
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // Both sides must present a certificate; its chain is ours to judge (self-signed by design),
    // and the only judgement is the fingerprint from the description.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(
        ctx_, [](X509_STORE_CTX* store, void* self) { return verify_peer(store, self); }, this);
    ok = set_hello_callbacks();
    ok = ok && begin_session();
  }
  if (!ok) molvex_core::log::warn(kDtlsTransportLog, "cannot set up DTLS: {}", ssl_errors());
}

DtlsTransport::~DtlsTransport() {
  if (gate_) dropped_records_ += gate_->dropped();
  if (dropped_records_ > 0) molvex_core::log::debug(kDtlsTransportLog, "{} records dropped unopened", dropped_records_);
  retransmit_timer_.cancel();
  deadline_timer_.cancel();
  refusal_timer_.cancel();
  hello_timer_.cancel();
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool DtlsTransport::begin_session() {
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return false;
  SSL_set_app_data(ssl_, this);
  BIO* in = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(datagram_out_method());
  BIO_set_data(out, &output_);
  SSL_set_bio(ssl_, in, out);
  in_bio_ = in;
  DTLS_set_link_mtu(ssl_, DtlsFlights::kLinkMtu);
  // OpenSSL's first retransmission waits a whole second: a ClientHello that reaches a peer before
  // its DTLS server is ready would hold the connection that long. Start short and double.
  DTLS_set_timer_cb(ssl_, [](SSL*, unsigned int previous_us) -> unsigned int {
    if (previous_us == 0) return kFirstRetransmitUs;
    return std::min(previous_us * 2, kMaxRetransmitUs);
  });
  // The place in the peer's handshake and the transcript: OpenSSL reports each message it reads
  // and writes.
  SSL_set_msg_callback(ssl_, [](int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* self) {
    if (content_type != SSL3_RT_HANDSHAKE || len < kDtlsFragmentHeaderSize) return;
    static_cast<DtlsTransport*>(self)->on_handshake_message(write_p != 0, static_cast<const std::uint8_t*>(buf), len);
  });
  SSL_set_msg_callback_arg(ssl_, this);
  gate_ = std::make_unique<DtlsHandshakeGate>(role_ == DtlsRole::server, proofs());
  if (role_ == DtlsRole::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return true;
}

void DtlsTransport::end_session() {
  if (gate_) dropped_records_ += gate_->dropped();
  gate_.reset();
  SSL_free(ssl_);
  ssl_ = nullptr;
  in_bio_ = nullptr;
  retransmit_timer_.cancel();
  next_message_seq_ = 0;
  transcript_.clear();
  transcript_written_ = 0;
  server_answered_ = false;
  cookie_taken_.reset();
  unanswered_hellos_ = 0;
  accepted_random_.clear();
  accepted_with_cookie_ = false;
  flights_.reset();
}

FlightProofs DtlsTransport::proofs() {
  FlightProofs p;
  p.certificate_matches = [this](Bytes certificate) {
    const std::string fingerprint = certificate_message_fingerprint(certificate);
    return !fingerprint.empty() && verifier_ && verifier_(fingerprint);
  };
  p.server_key_exchange_signed = [this](Bytes certificate, Bytes server_hello, Bytes exchange) {
    std::array<std::uint8_t, 32> random{};
    SSL_get_client_random(ssl_, random.data(), random.size());
    return server_key_exchange_signed(certificate, random, server_hello, exchange);
  };
  p.certificate_verify_signed = [this](std::uint16_t seq, Bytes certificate, Bytes exchange, Bytes verify) {
    std::vector<std::uint8_t> transcript = transcript_;
    append_transcript(transcript, dtls_message::certificate, seq, certificate);
    append_transcript(transcript, dtls_message::client_key_exchange, static_cast<std::uint16_t>(seq + 1), exchange);
    return certificate_verify_signed(certificate, transcript, verify);
  };
  return p;
}

void DtlsTransport::on_handshake_message(bool written, const std::uint8_t* message, std::size_t length) {
  const std::uint8_t type = message[0];
  const auto seq = static_cast<std::uint16_t>(message[4] << 8 | message[5]);
  const Bytes body(message + kDtlsFragmentHeaderSize, length - kDtlsFragmentHeaderSize);
  if (!written) next_message_seq_ = std::max(next_message_seq_, static_cast<std::uint16_t>(seq + 1));
  if (!written && type == dtls_message::server_hello) server_answered_ = true;
  // The first ClientHello and the HelloVerifyRequest are not part of the transcript.
  if (type == dtls_message::hello_verify_request) {
    transcript_.clear();
    if (written) transcript_written_ = std::max(transcript_written_, static_cast<std::uint16_t>(seq + 1));
    return;
  }
  // What OpenSSL reports writing is not the message once it went in fragments (it writes each
  // fragment's header over the message): our own messages come from the records (append_own_messages).
  if (!written) append_transcript(transcript_, type, seq, body);
}

int DtlsTransport::verify_peer(void* store_ptr, void* self_ptr) {
  auto* store = static_cast<X509_STORE_CTX*>(store_ptr);
  auto* self = static_cast<DtlsTransport*>(self_ptr);
  std::string fingerprint = sha256_fingerprint(X509_STORE_CTX_get0_cert(store));
  bool accepted = !fingerprint.empty() && self->verifier_ && self->verifier_(fingerprint);
  if (!accepted) {
    molvex_core::log::warn(kDtlsTransportLog, "peer certificate does not match the remote description's fingerprint");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  self->peer_fingerprint_ = std::move(fingerprint);
  return 1;
}

void DtlsTransport::start(std::uint32_t handshake_timeout_ms) {
  if (started_) {
    // The path below has just become usable: what we sent before may have gone nowhere (a
    // controlled ICE agent cannot send until the peer's checks reach it, seconds later under loss),
    // and OpenSSL's timer may have backed off far.
    const auto now = std::chrono::steady_clock::now();
    if (state_ == DtlsState::connecting && !handshake_done_ && now - flights_.sent_at() >= DtlsFlights::kAnswerGap) {
      flights_.send_again(now);
    }
    return;
  }
  if (state_ != DtlsState::new_) return;
  started_ = true;
  if (ssl_ == nullptr) {
    fail("no DTLS context");
    return;
  }
  set_state(DtlsState::connecting);
  thread_.schedule(deadline_timer_, handshake_timeout_ms, [this] {
    // A plaintext alert proves nothing, but it may have been the peer's refusal: say so.
    if (!handshake_done_) fail(unauthenticated_alert_ ? "handshake timed out (after a plaintext fatal alert)" : "handshake timed out");
  });
  drive();
}

void DtlsTransport::receive(Bytes datagram) {
  if (ssl_ == nullptr || state_ == DtlsState::failed || state_ == DtlsState::closed) return;
  if (!started_) {
    // The server learns of its peer from the first record; nothing can answer a client that has
    // sent nothing yet.
    if (role_ == DtlsRole::client) {
      count_dropped(1);
      return;
    }
    start();
  }
  if (state_ == DtlsState::failed) return;
  ++datagrams_;
  const DatagramRecords split = split_records(datagram);
  std::uint64_t dropped = split.rest_unread ? 1 : 0;
  kept_.clear();
  for (const DtlsRecord& record : split.records) {
    if (state_ != DtlsState::connecting && state_ != DtlsState::connected) break;
    if (!handshake_done_) {
      take_handshake_record(record);  // may finish the handshake: the rest of the datagram then comes here
      continue;
    }
    // A record that fails its checks is dropped, never the connection (RFC 6347 section 4.1.2.7):
    // epoch 1 and long enough to be opened. OpenSSL drops a record whose tag fails, but one too
    // short to try, or an alert sent in the clear, would end the connection.
    const bool openable = record.epoch == kDtlsDataEpoch && record.body.size() >= shortest_body_ &&
                          (record.type == dtls_content::application_data || record.type == dtls_content::alert);
    if (openable) {
      kept_.insert(kept_.end(), record.whole.begin(), record.whole.end());
      continue;
    }
    ++dropped;
    // The server's last flight goes once; the client repeating its own says it was lost.
    if (record.type == dtls_content::handshake && role_ == DtlsRole::server &&
        resends_after_handshake_ < kMostResendsAfterHandshake && flights_.answer_repeat(std::chrono::steady_clock::now())) {
      ++resends_after_handshake_;
    }
  }
  count_dropped(dropped);
  if (kept_.empty() || state_ != DtlsState::connected) return;
  BIO_write(static_cast<BIO*>(in_bio_), kept_.data(), static_cast<int>(kept_.size()));
  drive();
}

void DtlsTransport::take_handshake_record(const DtlsRecord& record) {
  const std::uint64_t dropped_before = gate_->dropped();
  const GateVerdict verdict = gate_->offer(record, expectation(), datagrams_);
  if (dropped_before == 0 && gate_->dropped() > 0) {
    molvex_core::log::debug(kDtlsTransportLog, "dropping records that fail their checks during the handshake");
  }
  if (verdict.fatal_alert) {
    unauthenticated_alert_ = true;
    alert_at_ = std::chrono::steady_clock::now();
    thread_.schedule(refusal_timer_, kRefusalSilenceMs, [this] {
      if (!handshake_done_ && state_ == DtlsState::connecting && other_record_at_ < alert_at_) {
        fail("the peer refused the handshake (a plaintext fatal alert, and nothing from it since)");
      }
    });
  } else {
    other_record_at_ = std::chrono::steady_clock::now();
  }
  // The peer sent again a message from before our latest flight: that flight was lost.
  if (verdict.repeated_seq && *verdict.repeated_seq < flights_.answer_from()) {
    flights_.answer_repeat(std::chrono::steady_clock::now());
  }
  for (const GateHello& hello : verdict.hellos) {
    if (handshake_done_ || state_ != DtlsState::connecting) break;
    if (hello.type == dtls_message::client_hello) {
      take_client_hello(hello);
    } else {
      take_hello_verify_request(hello);
    }
  }
  feed_openssl();
  consider_hello_verify();
}

void DtlsTransport::feed_openssl() {
  while (!handshake_done_ && state_ == DtlsState::connecting) {
    std::vector<std::uint8_t> records = gate_->next(expectation());
    if (records.empty()) return;
    BIO_write(static_cast<BIO*>(in_bio_), records.data(), static_cast<int>(records.size()));
    drive();
  }
}

HandshakeExpectation DtlsTransport::expectation() const {
  using namespace dtls_message;
  HandshakeExpectation e;
  e.next_message_seq = next_message_seq_;
  e.hello_sent_after = hello_sent_after_;
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl_);
  if (cipher == nullptr) cipher = SSL_get_current_cipher(ssl_);
  if (cipher != nullptr) e.shortest_sealed = shortest_sealed_body(cipher);
  // What OpenSSL's state machine reads next from a peer of our suites (ECDHE, certificates both ways,
  // no resumption, no tickets, no status request).
  switch (SSL_get_state(ssl_)) {
    case TLS_ST_BEFORE: e.message_types = {client_hello}; break;
    case TLS_ST_SW_SRVR_DONE: e.message_types = {certificate}; break;
    case TLS_ST_SR_CERT: e.message_types = {client_key_exchange}; break;
    case TLS_ST_SR_KEY_EXCH: e.message_types = {certificate_verify}; break;
    case TLS_ST_SR_CERT_VRFY: e.change_cipher_spec = true; break;
    // A HelloVerifyRequest is never the gate's to pass: the transport answers one (consider_hello_verify).
    case TLS_ST_CW_CLNT_HELLO: e.message_types = {server_hello}; break;
    case TLS_ST_CR_SRVR_HELLO: e.message_types = {certificate}; break;
    case TLS_ST_CR_CERT: e.message_types = {server_key_exchange}; break;
    case TLS_ST_CR_KEY_EXCH: e.message_types = {certificate_request, server_hello_done}; break;
    case TLS_ST_CR_CERT_REQ: e.message_types = {server_hello_done}; break;
    case TLS_ST_CW_FINISHED: e.change_cipher_spec = true; break;
    case TLS_ST_SR_CHANGE:
    case TLS_ST_SR_FINISHED:
    case TLS_ST_SW_CHANGE:
    case TLS_ST_SW_FINISHED:
    case TLS_ST_CR_CHANGE:
    case TLS_ST_CR_FINISHED:
    case TLS_ST_OK: e.reads_epoch_1 = true; break;
    default:
      // A state this table does not know: any message our role can receive, as before the gate.
      if (role_ == DtlsRole::server) {
        e.message_types = {client_hello, certificate, client_key_exchange, certificate_verify};
      } else {
        e.message_types = {hello_verify_request, server_hello, certificate, server_key_exchange,
                           certificate_request, server_hello_done};
      }
      break;
  }
  return e;
}

int DtlsTransport::write_flight(const std::function<int()>& step, bool new_flight) {
  output_.flight = flights_.collect();
  const int result = step();
  output_.flight = nullptr;
  if (new_flight) {
    flights_.drop_stale_resends();
    append_own_messages(flights_.written(), transcript_, transcript_written_);
  }
  // A new flight: the peer's answer to it starts at the message OpenSSL reads next.
  flights_.send_written(new_flight, next_message_seq_, std::chrono::steady_clock::now());
  return result;
}

void DtlsTransport::count_dropped(std::uint64_t records) {
  if (records == 0) return;
  if (dropped_records_ == 0) molvex_core::log::debug(kDtlsTransportLog, "dropping records that cannot be the peer's");
  dropped_records_ += records;
}

void DtlsTransport::drive() {
  ERR_clear_error();
  if (!handshake_done_) {
    int r = write_flight([this] { return SSL_do_handshake(ssl_); }, true);
    if (role_ == DtlsRole::client && flights_.next_own_seq() == 1 && cookie_taken_ == std::nullopt &&
        SSL_get_state(ssl_) == TLS_ST_CW_CLNT_HELLO) {
      note_hello_sent();
    }
    if (r == 1) {
      after_handshake();
    } else {
      int error = SSL_get_error(ssl_, r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        fail(ssl_errors());
        return;
      }
    }
  }
  if (handshake_done_) {
    // One SSL_read gives at most one record: the buffer holds the largest plaintext a record may
    // carry, so a datagram the peer sent whole is delivered whole (never cut into SCTP fragments).
    read_buffer_.resize(kMaxRecordPlaintext);
    auto& buffer = read_buffer_;
    while (state_ == DtlsState::connected) {
      int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        if (callbacks_.on_data) callbacks_.on_data(Bytes(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) {
        molvex_core::log::debug(kDtlsTransportLog, "peer sent close_notify");
        set_state(DtlsState::closed);
      } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        // receive() passes only records OpenSSL can open, and one whose tag fails it drops itself:
        // what reaches here is an authenticated fatal alert from the peer, or our own fault.
        fail(ssl_errors());
      }
      break;
    }
  }
  ERR_clear_error();
  arm_retransmit();
}

void DtlsTransport::arm_retransmit() {
  if (handshake_done_ || state_ != DtlsState::connecting) {
    retransmit_timer_.cancel();
    return;
  }
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  auto delay_ms = static_cast<std::uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  thread_.schedule(retransmit_timer_, delay_ms == 0 ? 1 : delay_ms, [this] {
    ERR_clear_error();
    // The same flight again, under new record numbers.
    if (write_flight([this] { return DTLSv1_handle_timeout(ssl_); }, false) < 0) {
      fail("retransmission limit reached");
      return;
    }
    arm_retransmit();
    // Our ClientHello with a request's cookie drew nothing: that request may have been forged.
    if (role_ == DtlsRole::client && cookie_taken_ && !server_answered_) {
      ++unanswered_hellos_;
      consider_hello_verify();
    }
  });
}

void DtlsTransport::after_handshake() {
  handshake_done_ = true;
  shortest_body_ = shortest_sealed_body(SSL_get_current_cipher(ssl_));
  const std::uint64_t dropped = gate_->dropped();
  dropped_records_ += dropped;
  gate_.reset();
  // Only the server's final flight can need sending again (the client's is answered by it).
  if (role_ == DtlsRole::client) flights_.forget();
  retransmit_timer_.cancel();
  deadline_timer_.cancel();
  hello_timer_.cancel();
  std::optional<SrtpKeying> keying;
  if (const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_)) {
    SrtpKeying k;
    std::size_t length = 0;
    if (profile->id == SRTP_AES128_CM_SHA1_80) {
      k.profile = SrtpProfile::aes128_cm_sha1_80;
      length = 2 * (16 + 14);
    } else if (profile->id == SRTP_AEAD_AES_128_GCM) {
      k.profile = SrtpProfile::aead_aes_128_gcm;
      length = 2 * (16 + 12);
    }
    if (length > 0) {
      k.material.resize(length);
      static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl_, k.material.data(), length, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
        fail("keying material export failed");
        return;
      }
      k.local_is_client = role_ == DtlsRole::client;
      keying = std::move(k);
    }
  }
  molvex_core::log::debug(kDtlsTransportLog, "handshake done as {}{}; {} records dropped during it",
                          role_ == DtlsRole::client ? "client" : "server", keying ? "" : " without SRTP", dropped);
  if (callbacks_.on_keys) callbacks_.on_keys(keying);
  set_state(DtlsState::connected);
}

bool DtlsTransport::send(Bytes data) {
  if (state_ != DtlsState::connected || data.empty()) return false;
  ERR_clear_error();
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  ERR_clear_error();
  return n == static_cast<int>(data.size());
}

void DtlsTransport::send_batch(const PacketBatch& packets) {
  if (state_ != DtlsState::connected || packets.empty()) return;
  ERR_clear_error();
  output_.burst = &sealed_;
  for (std::size_t i = 0; i < packets.size() && state_ == DtlsState::connected; ++i) {
    auto packet = packets[i];
    if (!packet.empty()) SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  }
  output_.burst = nullptr;
  ERR_clear_error();
  if (!sealed_.empty()) lower_.send_batch(sealed_);
  sealed_.clear();
}

void DtlsTransport::close() {
  retransmit_timer_.cancel();
  deadline_timer_.cancel();
  hello_timer_.cancel();
  if (state_ == DtlsState::connected) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify; we do not wait for the peer's
    ERR_clear_error();
  }
  if (state_ != DtlsState::failed) set_state(DtlsState::closed);
}

void DtlsTransport::fail(std::string_view why) {
  if (state_ == DtlsState::failed || state_ == DtlsState::closed) return;
  molvex_core::log::warn(kDtlsTransportLog, "DTLS failed: {}", why);
  retransmit_timer_.cancel();
  deadline_timer_.cancel();
  refusal_timer_.cancel();
  hello_timer_.cancel();
  set_state(DtlsState::failed);
}

void DtlsTransport::set_state(DtlsState state) {
  if (state == state_) return;
  state_ = state;
  if (callbacks_.on_state) callbacks_.on_state(state);
}

}  // namespace molvex_platform::webrtc
