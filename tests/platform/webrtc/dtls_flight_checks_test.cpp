// The proofs the gate waits for, checked on the messages of real OpenSSL handshakes (an ECDSA and an
// RSA server), and the cookie exchange's pieces.
#include "platform/webrtc/impl/dtls_flight_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "platform/webrtc/impl/certificate.hpp"
#include "platform/webrtc/impl/dtls_hello_verify.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {
namespace {

using Body = std::vector<std::uint8_t>;

// A self-signed certificate on an RSA key (our own ends use P-256): the suite is then ECDHE-RSA and
// OpenSSL signs with RSA-PSS.
struct RsaIdentity {
  RsaIdentity() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~RsaIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// One end of a handshake between two OpenSSL objects joined in memory; what each wrote and read.
struct End {
  End(X509* cert, EVP_PKEY* key, bool server) {
    ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_msg_callback(ssl, [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* self) {
      if (type != SSL3_RT_HANDSHAKE || len < kDtlsFragmentHeaderSize) return;
      const auto* b = static_cast<const std::uint8_t*>(buf);
      static_cast<End*>(self)->seen.push_back({write_p != 0, b[0], static_cast<std::uint16_t>(b[4] << 8 | b[5]),
                                               Body(b + kDtlsFragmentHeaderSize, b + len)});
    });
    SSL_set_msg_callback_arg(ssl, this);
    if (server) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
    }
  }
  ~End() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void pass_to(End& other) {
    std::uint8_t buffer[8192];
    for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) BIO_write(other.in, buffer, n);
  }
  const Body& message(bool written, std::uint8_t type) const {
    for (const auto& m : seen) {
      if (m.written == written && m.type == type) return m.body;
    }
    static const Body none;
    return none;
  }
  struct Seen {
    bool written;
    std::uint8_t type;
    std::uint16_t seq;
    Body body;
  };
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  std::vector<Seen> seen;
};

struct Handshake {
  Handshake(X509* server_cert, EVP_PKEY* server_key) : server(server_cert, server_key, true), client(client_id->x509(), client_id->key(), false) {
    for (int step = 0; step < 20 && !(SSL_is_init_finished(server.ssl) && SSL_is_init_finished(client.ssl)); ++step) {
      SSL_do_handshake(client.ssl);
      client.pass_to(server);
      SSL_do_handshake(server.ssl);
      server.pass_to(client);
    }
  }
  // The transcript up to and with the client's ClientKeyExchange, from what each end read (what
  // OpenSSL reports writing is not the message when it went in fragments): the ClientHello, the
  // server's flight, the client's Certificate and ClientKeyExchange.
  Body transcript() const {
    Body t;
    auto add = [&](const End& reader, std::uint8_t first, std::uint8_t last) {
      bool on = false;
      for (const auto& m : reader.seen) {
        if (m.written) continue;
        on = on || m.type == first;
        if (on) append_transcript(t, m.type, m.seq, m.body);
        if (on && m.type == last) return;
      }
    };
    namespace m = dtls_message;
    add(server, m::client_hello, m::client_hello);
    add(client, m::server_hello, m::server_hello_done);
    add(server, m::certificate, m::client_key_exchange);
    return t;
  }
  Body client_random() const {
    Body r(32);
    SSL_get_client_random(client.ssl, r.data(), r.size());
    return r;
  }
  inline static const auto client_id = Certificate::generate();
  End server, client;
};

TEST(DtlsFlightChecks, ARealServersFlightAndClientsFlightProveThemselvesAndNothingElseDoes) {
  static const auto ecdsa = Certificate::generate();
  static const RsaIdentity rsa;
  struct Case {
    const char* name;
    X509* cert;
    EVP_PKEY* key;
  };
  for (const Case& c : {Case{"ECDSA", ecdsa->x509(), ecdsa->key()}, Case{"RSA", rsa.cert, rsa.key}}) {
    SCOPED_TRACE(c.name);
    Handshake h(c.cert, c.key);
    ASSERT_TRUE(SSL_is_init_finished(h.server.ssl) && SSL_is_init_finished(h.client.ssl));
    namespace m = dtls_message;
    const Body& hello = h.client.message(false, m::server_hello);
    const Body& cert = h.client.message(false, m::certificate);
    const Body& exchange = h.client.message(false, m::server_key_exchange);
    const Body& client_cert = h.server.message(false, m::certificate);
    const Body& verify = h.server.message(false, m::certificate_verify);
    ASSERT_FALSE(hello.empty() || cert.empty() || exchange.empty() || client_cert.empty() || verify.empty());

    EXPECT_EQ(certificate_message_fingerprint(cert), sha256_fingerprint(c.cert));
    EXPECT_EQ(certificate_message_fingerprint(client_cert), Handshake::client_id->fingerprint());
    Body cut = cert;
    cut.resize(cut.size() - 1);
    EXPECT_EQ(certificate_message_fingerprint(cut), "");

    const Body random = h.client_random();
    EXPECT_TRUE(server_key_exchange_signed(cert, random, hello, exchange));
    Body other_hello = hello, other_exchange = exchange, other_random = random;
    other_hello[10] ^= 1;      // another server random
    other_exchange[8] ^= 1;    // another ECDHE point
    other_random[0] ^= 1;      // someone else's ClientHello
    EXPECT_FALSE(server_key_exchange_signed(cert, random, other_hello, exchange));
    EXPECT_FALSE(server_key_exchange_signed(cert, random, hello, other_exchange));
    EXPECT_FALSE(server_key_exchange_signed(cert, other_random, hello, exchange));
    EXPECT_FALSE(server_key_exchange_signed(client_cert, random, hello, exchange)) << "signed by another key";

    const Body transcript = h.transcript();
    EXPECT_TRUE(certificate_verify_signed(client_cert, transcript, verify));
    Body other_transcript = transcript;
    other_transcript[other_transcript.size() - 3] ^= 1;  // another ClientKeyExchange
    EXPECT_FALSE(certificate_verify_signed(client_cert, other_transcript, verify));
    EXPECT_FALSE(certificate_verify_signed(cert, transcript, verify)) << "signed by another key";
    Body unknown = verify;
    unknown[0] = 0x09;  // a scheme nobody offered
    EXPECT_FALSE(certificate_verify_signed(client_cert, transcript, unknown));
  }
}

// Our cookie: any ClientHello may bring back the token, only the one it answered matches its tag;
// and the ClientHello's pieces the exchange reads.
TEST(DtlsHelloVerify, OurCookieCarriesTheTokenAndTellsTheClientWhichHelloItAnswers) {
  const HelloCookies cookies, others;
  const Body random(32, 7), other_random(32, 8);
  const Body cookie = cookies.cookie_for(random);
  EXPECT_TRUE(cookies.valid(cookie));
  EXPECT_TRUE(cookies.valid(cookies.cookie_for(other_random)));
  EXPECT_FALSE(others.valid(cookie)) << "another transport's token";
  EXPECT_TRUE(cookie_answers(cookie, random));
  EXPECT_FALSE(cookie_answers(cookie, other_random));
  Body forged = cookie;
  forged[31] ^= 1;
  EXPECT_FALSE(cookie_answers(forged, random));
  EXPECT_FALSE(cookie_answers(Body(cookie.begin(), cookie.begin() + 20), random));

  // A ClientHello with that cookie, read back, and without it.
  Body hello = {0xFE, 0xFD};
  hello.insert(hello.end(), random.begin(), random.end());
  hello.push_back(0);
  hello.push_back(static_cast<std::uint8_t>(cookie.size()));
  hello.insert(hello.end(), cookie.begin(), cookie.end());
  const Body tail = {0, 2, 0xC0, 0x2B, 1, 0};
  hello.insert(hello.end(), tail.begin(), tail.end());
  const auto fields = read_client_hello(hello);
  ASSERT_TRUE(fields);
  EXPECT_EQ(Body(fields->random.begin(), fields->random.end()), random);
  EXPECT_EQ(Body(fields->cookie.begin(), fields->cookie.end()), cookie);
  const Body bare = without_cookie(hello);
  const auto bare_fields = read_client_hello(bare);
  ASSERT_TRUE(bare_fields);
  EXPECT_TRUE(bare_fields->cookie.empty());
  EXPECT_EQ(bare.size(), hello.size() - cookie.size());

  // Our proof of both ICE passwords, in an extension of the same ClientHello.
  const Body key = hello_proof_key("client password", "server password");
  const auto proof = hello_proof(key, random);
  Body proven = bare;
  proven.erase(proven.end() - 2, proven.end());  // the compression methods end it: extensions follow
  proven.insert(proven.end(), {1, 0, 0, 20, 0xFF, 0x00, 0, 16});
  proven.insert(proven.end(), proof.begin(), proof.end());
  const auto proven_fields = read_client_hello(proven);
  ASSERT_TRUE(proven_fields);
  EXPECT_TRUE(hello_proven(*proven_fields, key));
  EXPECT_FALSE(hello_proven(*proven_fields, hello_proof_key("server password", "client password")));
  EXPECT_FALSE(hello_proven(*bare_fields, key)) << "no extension";
  Body other = proven;
  other[5] ^= 1;  // another random
  EXPECT_FALSE(hello_proven(*read_client_hello(other), key));

  // The request answering it: the ClientHello's record number, message_seq 0, the cookie inside.
  const Body record = hello_verify_request_record(9, cookie);
  const auto split = split_records(record);
  ASSERT_EQ(split.records.size(), 1u);
  EXPECT_EQ(split.records[0].sequence, 9u);
  const auto fragments = split_fragments(split.records[0].body, 1000);
  ASSERT_TRUE(fragments && fragments->size() == 1);
  EXPECT_EQ((*fragments)[0].message_seq, 0);
  const auto echoed = hello_verify_cookie((*fragments)[0].bytes);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(Body(echoed->begin(), echoed->end()), cookie);
}

// Which HelloVerifyRequest the client answers, and when it starts again, on a clock of its own.
TEST(DtlsHelloVerify, TheClientTakesARequestBoundToItsHelloAtOnceAnyOtherOnlyAfterWaitingAndLeavesAWrongOne) {
  using Clock = HelloVerifyChoice::Clock;
  using Action = HelloVerifyChoice::Decision::Action;
  const Clock::time_point t0{};
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  const auto request = [](std::uint8_t tag) {
    Body body = {0xFE, 0xFF, 32};
    body.insert(body.end(), 32, tag);
    return body;
  };
  const Body forged = request(1), genuine = request(2), another = request(3);
  auto cookie = [](const Body& body) { return Bytes(body).subspan(3); };
  auto cookie_of = [&](const Body& body) { auto c = cookie(body); return std::optional<Body>(Body(c.begin(), c.end())); };

  {  // One bound to our random is taken at once, whatever came before it.
    HelloVerifyChoice choice;
    choice.hello_sent(t0);
    choice.seen(forged, cookie(forged), false);
    choice.seen(forged, cookie(forged), false);
    choice.seen(genuine, cookie(genuine), true);
    const auto d = choice.decide(ms(5), std::nullopt, 0);
    EXPECT_EQ(d.action, Action::take);
    EXPECT_EQ(d.request, genuine);
  }
  {  // Any other waits until a server that sends none had time to answer, then the one seen most.
    HelloVerifyChoice choice;
    choice.hello_sent(t0);
    choice.seen(forged, cookie(forged), false);
    choice.seen(another, cookie(another), false);
    choice.seen(another, cookie(another), false);
    auto d = choice.decide(ms(100), std::nullopt, 0);
    EXPECT_EQ(d.action, Action::wait);
    ASSERT_TRUE(d.recheck);
    EXPECT_EQ(*d.recheck, t0 + HelloVerifyChoice::kPatience);
    d = choice.decide(*d.recheck, std::nullopt, 0);
    EXPECT_EQ(d.action, Action::take);
    EXPECT_EQ(d.request, another);
    choice.carried_out(d);
    // Unanswered once: patience; twice: the other one, in a new try.
    EXPECT_EQ(choice.decide(ms(400), cookie_of(another), 1).action, Action::wait);
    d = choice.decide(ms(600), cookie_of(another), HelloVerifyChoice::kUnansweredBeforeAnother);
    EXPECT_EQ(d.action, Action::restart);
    EXPECT_EQ(d.request, forged);
    choice.carried_out(d);
    EXPECT_EQ(choice.restarts(), 1);
    // Every request tried: nothing more to do.
    EXPECT_EQ(choice.decide(ms(900), cookie_of(forged), 5).action, Action::wait);
    // A request bound to our random turns up after all: at once, in a new try.
    choice.seen(genuine, cookie(genuine), true);
    d = choice.decide(ms(950), cookie_of(forged), 0);
    EXPECT_EQ(d.action, Action::restart);
    EXPECT_EQ(d.request, genuine);
    choice.carried_out(d);
    // Nothing else once the one answered was genuine.
    choice.seen(request(4), cookie(request(4)), true);
    EXPECT_EQ(choice.decide(ms(990), cookie_of(genuine), 9).action, Action::wait);
  }
  {  // Starting again is bounded.
    HelloVerifyChoice choice;
    choice.hello_sent(t0);
    Body taken = request(10);
    choice.seen(taken, cookie(taken), false);
    choice.carried_out({Action::take, taken, std::nullopt});
    for (std::uint8_t i = 11; i < 11 + HelloVerifyChoice::kMostRestarts + 2; ++i) {
      const Body next = request(i);
      choice.seen(next, cookie(next), false);
      const auto d = choice.decide(ms(1000 * i), cookie_of(taken), HelloVerifyChoice::kUnansweredBeforeAnother);
      if (choice.restarts() < HelloVerifyChoice::kMostRestarts) {
        ASSERT_EQ(d.action, Action::restart);
        choice.carried_out(d);
        taken = d.request;
      } else {
        EXPECT_EQ(d.action, Action::wait);
      }
    }
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
