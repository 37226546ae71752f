// The transport's side of the cookie exchange (dtls_hello_verify holds its rules): as server the
// ClientHellos we answer, hold or hand OpenSSL; as client the HelloVerifyRequest we answer.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "core/base/log.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"
#include "platform/webrtc/impl/dtls_transport.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kHelloLog = "webrtc::dtls";
// We answer ClientHellos without our cookie at most this often (the one answered last, sent again,
// as often as other repeats): a forger's ClientHellos then draw few HelloVerifyRequests, and each of
// those carries our token, so any client may use it. A client that took one request never needs a
// second (werift's even ends its handshake on one).
constexpr auto kHelloAnswerGap = std::chrono::milliseconds(200);
constexpr std::uint16_t kDtls10 = 0xFEFF;
// ClientHellos that prove nothing (a browser's, werift's, or forgeries) are answered only this long
// after the first of them came, and then the latest: werift ends its handshake on a
// HelloVerifyRequest that reaches it in the 100 ms between its DTLS start and its own ClientHello,
// where a forger's ClientHello from just before would otherwise draw one.
constexpr auto kUnprovenHelloHold = std::chrono::milliseconds(150);

}  // namespace

bool DtlsTransport::set_hello_callbacks() {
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
  if (role_ == DtlsRole::client) {
    return SSL_CTX_add_custom_ext(
             ctx_, kHelloProofExtension, SSL_EXT_CLIENT_HELLO,
             [](SSL* ssl, unsigned int, unsigned int, const unsigned char** out, std::size_t* length, X509*,
                std::size_t, int*, void*) -> int {
               auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
               if (self->hello_key_.empty()) return 0;  // left out
               std::array<std::uint8_t, 32> random{};
               SSL_get_client_random(ssl, random.data(), random.size());
               const auto proof = hello_proof(self->hello_key_, random);
               auto* body = static_cast<unsigned char*>(OPENSSL_malloc(proof.size()));
               if (body == nullptr) return -1;
               std::copy(proof.begin(), proof.end(), body);
               *out = body;
               *length = proof.size();
               return 1;
             },
             [](SSL*, unsigned int, unsigned int, const unsigned char* out, void*) {
               OPENSSL_free(const_cast<unsigned char*>(out));
             },
             nullptr, nullptr, nullptr) == 1;
  }
  return true;
}

// We are the server. A ClientHello that brings back our token, or proves our client knows the ICE
// passwords, is the client's, and the first one OpenSSL reads; any other draws a HelloVerifyRequest
// and nothing more.
void DtlsTransport::take_client_hello(const GateHello& hello) {
  const auto fields = read_client_hello(hello.body);
  if (!fields) return;
  const bool token = cookies_.valid(fields->cookie) && hello.message_seq > 0;
  const bool proven = hello_proven(*fields, hello_key_);
  const bool accepted = !accepted_random_.empty();
  const bool same = accepted && std::equal(accepted_random_.begin(), accepted_random_.end(), fields->random.begin(),
                                           fields->random.end());
  if (token) {
    if (same && accepted_with_cookie_) return;  // sent again: the repeat is answered as any other
    // A client that started over, or one of ours that took a HelloVerifyRequest after all: its
    // ClientHello now follows one, and so must our ServerHello.
    if (accepted && !restart_server()) return;
    accept_client_hello(hello, fields->random, true);
  } else if (proven && fields->cookie.empty()) {
    if (same) return;
    if (accepted && !restart_server()) return;
    accept_client_hello(hello, fields->random, false);
  } else if (proven) {
    // Our client answered someone else's HelloVerifyRequest: one of ours, bound to its random, tells
    // it to start over with our token.
    answer_client_hello(hello, fields->random);
  } else if (!accepted) {
    hold_client_hello(hello);
  }
}

bool DtlsTransport::restart_server() {
  if (server_restarts_ >= HelloVerifyChoice::kMostRestarts) return false;
  ++server_restarts_;
  molvex_core::log::debug(kHelloLog, "the client started its handshake again: so do we");
  end_session();
  if (!begin_session()) {
    fail("no DTLS context");
    return false;
  }
  return true;
}

// A ClientHello that proves nothing is answered only after the hold, and only the latest of them.
void DtlsTransport::hold_client_hello(const GateHello& hello) {
  const auto now = std::chrono::steady_clock::now();
  if (!first_unproven_at_) first_unproven_at_ = now;
  held_hello_ = hello;
  const auto until = *first_unproven_at_ + kUnprovenHelloHold;
  if (now < until) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    thread_.schedule(hello_timer_, static_cast<std::uint32_t>(std::max<std::int64_t>(wait, 1)), [this] {
      if (held_hello_ && accepted_random_.empty() && state_ == DtlsState::connecting) {
        const GateHello latest = *held_hello_;
        hold_client_hello(latest);
      }
    });
    return;
  }
  held_hello_.reset();
  if (const auto fields = read_client_hello(hello.body)) answer_client_hello(hello, fields->random);
}

void DtlsTransport::answer_client_hello(const GateHello& hello, Bytes random) {
  // The ClientHello answered last, sent again: our request was lost (or crossed it).
  const auto now = std::chrono::steady_clock::now();
  const bool again = std::equal(random.begin(), random.end(), answered_random_.begin(), answered_random_.end());
  if (hello_answered_ && now - hello_answered_at_ < (again ? DtlsFlights::kAnswerGap : kHelloAnswerGap)) return;
  hello_answered_ = true;
  hello_answered_at_ = now;
  answered_random_.assign(random.begin(), random.end());
  lower_.send(hello_verify_request_record(hello.record_seq, cookies_.cookie_for(random)));
}

void DtlsTransport::accept_client_hello(const GateHello& hello, Bytes random, bool with_cookie) {
  held_hello_.reset();
  hello_timer_.cancel();
  accepted_random_.assign(random.begin(), random.end());
  accepted_with_cookie_ = with_cookie;
  if (with_cookie) {
    // OpenSSL's own exchange runs on a copy without the cookie; the request it answers with is
    // ours to drop (the client has one already).
    SSL_set_options(ssl_, SSL_OP_COOKIE_EXCHANGE);
    const auto first = without_cookie(hello.body);
    const auto records = gate_->wrap(dtls_message::client_hello, 0, hello.version, first);
    BIO_write(static_cast<BIO*>(in_bio_), records.data(), static_cast<int>(records.size()));
    std::vector<std::vector<std::uint8_t>> dropped;
    output_.flight = &dropped;
    ERR_clear_error();
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    output_.flight = nullptr;
  }
  const auto records = gate_->wrap(dtls_message::client_hello, hello.message_seq, hello.version, hello.body);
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
  if (role_ != DtlsRole::client) return;  // the server's timer holds a ClientHello (hold_client_hello)
  if (handshake_done_ || state_ != DtlsState::connecting || server_answered_) {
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
    molvex_core::log::debug(kHelloLog, "our ClientHello answered a forged HelloVerifyRequest: starting again");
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

}  // namespace molvex_platform::webrtc
