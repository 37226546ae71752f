#include "platform/webrtc/impl/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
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
// Chromium's handshake MTU; a flight larger than this is fragmented by OpenSSL into separate writes.
constexpr long kLinkMtu = 1200;
// What OpenSSL fits its datagrams to under that link MTU (less the IPv4 and UDP headers).
constexpr std::size_t kDatagramBudget = kLinkMtu - 28;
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
// We answer the peer's repeats at most this often: a flight of several datagrams arrives as a burst
// and asks once, and a forger repeating plaintext records gets little out of us.
constexpr auto kAnswerGap = std::chrono::milliseconds(40);
// A plaintext fatal alert proves nothing, so it never ends the handshake by itself; but a peer that
// really refused us (our certificate does not match its description) sends nothing after it. Silence
// this long after the latest such alert ends the handshake then, not at its deadline. A live peer
// answers each of our retransmissions (at most 2 s apart) and resends on its own timer meanwhile.
constexpr std::uint32_t kRefusalSilenceMs = 5000;
// We answer ClientHellos without our cookie at most this often (the one answered last, sent again,
// as often as other repeats): a forger's ClientHellos then draw few HelloVerifyRequests, and each of
// those carries our token, so any client may use it. A client that took one request never needs a
// second (werift's even ends its handshake on one).
constexpr auto kHelloAnswerGap = std::chrono::milliseconds(200);
constexpr std::uint16_t kDtls10 = 0xFEFF;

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
      verifier_(std::move(verifier)), callbacks_(std::move(callbacks)), output_{&lower_, nullptr} {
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
    // As server OpenSSL runs its side of the cookie exchange only on the copy of the client's
    // ClientHello we hand it (accept_client_hello): the request it writes is never sent, and the
    // cookie it checks is the client's, which must carry our token.
    SSL_CTX_set_cookie_generate_cb(ctx_, [](SSL* ssl, unsigned char* cookie, unsigned int* length) {
      auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
      const auto made = self->cookies_.cookie_for({});
      std::copy(made.begin(), made.end(), cookie);
      *length = static_cast<unsigned int>(made.size());
      return 1;
    });
    SSL_CTX_set_cookie_verify_cb(ctx_, [](SSL* ssl, const unsigned char* cookie, unsigned int length) {
      auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
      return self->cookies_.valid(Bytes(cookie, length)) ? 1 : 0;
    });
    ok = begin_session();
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
  DTLS_set_link_mtu(ssl_, kLinkMtu);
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
    SSL_set_options(ssl_, SSL_OP_COOKIE_EXCHANGE);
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
  flight_.clear();
  written_.clear();
  flight_start_seq_ = 0;
  our_next_message_seq_ = 0;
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
  // fragment's header over the message): our own messages come from the records (note_written).
  if (!written) append_transcript(transcript_, type, seq, body);
}

// Our handshake messages of a new flight, whole, into the transcript (each once: retransmissions
// and resends repeat them).
void DtlsTransport::note_written() {
  struct Piece {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    std::size_t have = 0;
    bool started = false;
  };
  std::map<std::uint16_t, Piece> messages;
  for (const auto& write : written_) {
    for (const DtlsRecord& record : split_records(write).records) {
      if (record.type != dtls_content::handshake || record.epoch != 0) continue;
      const auto fragments = split_fragments(record.body, DtlsHandshakeGate::kMaxMessageBytes);
      if (!fragments) continue;
      for (const HandshakeFragment& f : *fragments) {
        if (f.message_seq < transcript_written_ || f.type == dtls_message::hello_verify_request) continue;
        Piece& piece = messages[f.message_seq];
        if (!piece.started || piece.body.size() != f.length) piece = {f.type, std::vector<std::uint8_t>(f.length), 0, true};
        std::copy(f.bytes.begin(), f.bytes.end(), piece.body.begin() + f.offset);
        piece.have += f.bytes.size();
      }
    }
  }
  for (const auto& [seq, piece] : messages) {
    if (seq != transcript_written_ || piece.have < piece.body.size()) break;
    append_transcript(transcript_, piece.type, seq, piece.body);
    transcript_written_ = static_cast<std::uint16_t>(seq + 1);
  }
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
    if (state_ == DtlsState::connecting && !handshake_done_ && now - flight_sent_at_ >= kAnswerGap) send_flight_again();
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
        resends_after_handshake_ < kMostResendsAfterHandshake && answer_repeat()) {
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
  if (verdict.repeated_seq && *verdict.repeated_seq < flight_start_seq_) answer_repeat();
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

// We are the server. A ClientHello with our token is the client's, and the first one OpenSSL
// reads; any other draws a HelloVerifyRequest and nothing more.
void DtlsTransport::take_client_hello(const GateHello& hello) {
  const auto fields = read_client_hello(hello.body);
  if (!fields) return;
  const bool ours = cookies_.valid(fields->cookie) && hello.message_seq > 0;
  if (accepted_random_.empty()) {
    if (ours) {
      accept_client_hello(hello, fields->random);
    } else {
      answer_client_hello(hello, fields->random);
    }
    return;
  }
  // The client started over (with a fresh random): so must we, or it never finishes.
  const bool same = std::equal(accepted_random_.begin(), accepted_random_.end(), fields->random.begin(), fields->random.end());
  if (!ours || same || server_restarts_ >= HelloVerifyChoice::kMostRestarts) return;
  ++server_restarts_;
  molvex_core::log::debug(kDtlsTransportLog, "the client started its handshake again: so do we");
  const std::vector<std::uint8_t> random(fields->random.begin(), fields->random.end());
  end_session();
  if (!begin_session()) {
    fail("no DTLS context");
    return;
  }
  accept_client_hello(hello, random);
}

void DtlsTransport::answer_client_hello(const GateHello& hello, Bytes random) {
  // The ClientHello answered last, sent again: our request was lost (or crossed it).
  const auto now = std::chrono::steady_clock::now();
  const bool again = std::equal(random.begin(), random.end(), answered_random_.begin(), answered_random_.end());
  if (hello_answered_ && now - hello_answered_at_ < (again ? kAnswerGap : kHelloAnswerGap)) return;
  hello_answered_ = true;
  hello_answered_at_ = now;
  answered_random_.assign(random.begin(), random.end());
  lower_.send(hello_verify_request_record(hello.record_seq, cookies_.cookie_for(random)));
}

void DtlsTransport::accept_client_hello(const GateHello& hello, Bytes random) {
  // OpenSSL's own exchange runs on a copy without the cookie; the request it answers with is ours
  // to drop (the client has one already).
  const auto first = without_cookie(hello.body);
  auto records = gate_->wrap(dtls_message::client_hello, 0, hello.version, first);
  BIO_write(static_cast<BIO*>(in_bio_), records.data(), static_cast<int>(records.size()));
  std::vector<std::vector<std::uint8_t>> dropped;
  output_.flight = &dropped;
  ERR_clear_error();
  SSL_do_handshake(ssl_);
  ERR_clear_error();
  output_.flight = nullptr;
  accepted_random_.assign(random.begin(), random.end());
  records = gate_->wrap(dtls_message::client_hello, hello.message_seq, hello.version, hello.body);
  BIO_write(static_cast<BIO*>(in_bio_), records.data(), static_cast<int>(records.size()));
  drive();
}

// We are the client: a HelloVerifyRequest that came after our first ClientHello.
void DtlsTransport::take_hello_verify_request(const GateHello& hello) {
  const auto cookie = hello_verify_cookie(hello.body);
  if (!cookie) return;
  const bool genuine = std::any_of(our_randoms_.begin(), our_randoms_.end(),
                                   [&](const std::vector<std::uint8_t>& random) { return cookie_answers(*cookie, random); });
  hello_choice_.seen(hello.body, *cookie, genuine);
}

void DtlsTransport::consider_hello_verify() {
  if (role_ != DtlsRole::client || handshake_done_ || state_ != DtlsState::connecting || server_answered_) {
    hello_timer_.cancel();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const HelloVerifyChoice::Decision decision = hello_choice_.decide(now, cookie_taken_, unanswered_hellos_);
  using Action = HelloVerifyChoice::Decision::Action;
  if (decision.action == Action::wait) {
    if (decision.recheck) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*decision.recheck - now).count();
      thread_.schedule(hello_timer_, static_cast<std::uint32_t>(std::max<std::int64_t>(wait, 1)), [this] { consider_hello_verify(); });
    }
    return;
  }
  hello_choice_.carried_out(decision);
  if (decision.action == Action::restart) {
    // The request we answered was not the server's: its cookie is wrong and the server will not
    // answer. OpenSSL takes one request per handshake, so a new one answers the other request.
    molvex_core::log::debug(kDtlsTransportLog, "our ClientHello answered a forged HelloVerifyRequest: starting again");
    end_session();
    if (!begin_session()) {
      fail("no DTLS context");
      return;
    }
    drive();  // a new first ClientHello: a server that keeps state (werift) starts over on it
    if (state_ != DtlsState::connecting) return;
  }
  feed_hello_verify(decision.request);
}

void DtlsTransport::feed_hello_verify(const std::vector<std::uint8_t>& request) {
  const auto cookie = hello_verify_cookie(request);
  cookie_taken_.emplace(cookie->begin(), cookie->end());
  unanswered_hellos_ = 0;
  const auto records = gate_->wrap(dtls_message::hello_verify_request, 0, kDtls10, request);
  BIO_write(static_cast<BIO*>(in_bio_), records.data(), static_cast<int>(records.size()));
  drive();
}

// Our first ClientHello of this try went out.
void DtlsTransport::note_hello_sent() {
  std::vector<std::uint8_t> random(32);
  SSL_get_client_random(ssl_, random.data(), random.size());
  if (std::find(our_randoms_.begin(), our_randoms_.end(), random) == our_randoms_.end()) our_randoms_.push_back(std::move(random));
  if (!hello_sent_after_) {
    hello_sent_after_ = datagrams_;
    hello_choice_.hello_sent(std::chrono::steady_clock::now());
  }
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
  written_.clear();
  output_.flight = &written_;
  const int result = step();
  output_.flight = nullptr;
  if (new_flight) {
    drop_stale_resends();
    note_written();
  }
  if (written_.empty()) return result;
  // OpenSSL sends a flight's first transmission as one datagram where it fits, but each record of a
  // retransmission alone: a peer that acts on part of a flight (werift answers a server flight
  // that lost its CertificateRequest, without a certificate) then goes on wrongly. Records share
  // datagrams up to the MTU, so a flight mostly arrives whole or not at all.
  flight_.clear();
  for (auto& record : written_) {
    if (!flight_.empty() && flight_.back().size() + record.size() <= kDatagramBudget) {
      flight_.back().insert(flight_.back().end(), record.begin(), record.end());
    } else {
      flight_.push_back(std::move(record));
    }
  }
  for (const auto& datagram : flight_) lower_.send(datagram);
  // A new flight: the peer's answer to it starts at the message OpenSSL reads next.
  if (new_flight) flight_start_seq_ = next_message_seq_;
  flight_sent_at_ = std::chrono::steady_clock::now();
  return result;
}

// OpenSSL counts its timer as run out 15 ms early, so a peer's answer that comes just before our
// retransmission falls due is read in the same step as that retransmission: the step writes our
// previous flight again and then the flight that answers the peer. The previous flight was answered,
// so its second copy goes nowhere useful, and it can do harm: a ClientHello without the cookie,
// beside the one with it, draws another HelloVerifyRequest from the server, whose answer is yet
// another ClientHello; a server that starts over on each (werift) never finishes.
void DtlsTransport::drop_stale_resends() {
  // Each write holds one or more records; only epoch-0 handshake messages can be told apart, by
  // their message_seq against what we had sent before this step.
  enum class Kind { other, resent, fresh };
  const std::uint16_t sent_before = our_next_message_seq_;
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
      our_next_message_seq_ = std::max(our_next_message_seq_, static_cast<std::uint16_t>(seq + 1));
      if (seq >= sent_before) kind = Kind::fresh;
    }
    wrote_fresh = wrote_fresh || kind == Kind::fresh;
    kinds.push_back(kind);
  }
  if (!wrote_fresh) return;  // a retransmission alone is OpenSSL's to send
  std::vector<std::vector<std::uint8_t>> kept;
  for (std::size_t i = 0; i < written_.size(); ++i) {
    if (kinds[i] != Kind::resent) kept.push_back(std::move(written_[i]));
  }
  written_ = std::move(kept);
}

void DtlsTransport::send_flight_again() {
  for (const auto& datagram : flight_) lower_.send(datagram);
  flight_sent_at_ = std::chrono::steady_clock::now();
}

bool DtlsTransport::answer_repeat() {
  const auto now = std::chrono::steady_clock::now();
  if (flight_.empty() || now - answered_at_ < kAnswerGap) return false;
  answered_at_ = now;
  send_flight_again();
  return true;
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
    if (role_ == DtlsRole::client && our_next_message_seq_ == 1 && cookie_taken_ == std::nullopt &&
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
  if (role_ == DtlsRole::client) flight_.clear();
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
