// The DTLS handshake against forged records and lost datagrams: our layer against itself over
// memory links, many handshakes at once on one network thread.
#include "platform/webrtc/impl/dtls_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc/impl/dtls_hello_verify.hpp"
#include "tests/platform/webrtc/dtls_forgeries.hpp"
#include "tests/platform/webrtc/memory_link.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Datagram;

struct HandshakeEnd {
  std::unique_ptr<testing::MemoryEnd> wire;
  std::unique_ptr<DtlsTransport> dtls;
  DtlsState state = DtlsState::new_;
  int received = 0;  // datagrams that reached this end
};

struct HandshakePair {
  HandshakeEnd client, server;
  Clock::time_point started;
  std::optional<Clock::duration> took;  // until both ends were connected
  bool failed = false;
};

// What happens on the memory links: a datagram lost on its way, or a forged one that reaches an end
// just before the genuine datagram number `index` (0: the first) does.
struct LinkPolicy {
  std::function<bool(int pair, DtlsRole sender)> lose;
  std::function<const Datagram*(int pair, DtlsRole receiver, int index)> forged_before;
  int copies = 1;  // of each forged datagram
  // Both ends know the ICE passwords, as ours do: the server reads the client's ClientHello at once.
  // Without, the client is as a browser to it, and goes through the cookie exchange.
  bool proving_client = true;
};

// The DER of a certificate that is nobody's in these handshakes.
Datagram stranger_certificate() {
  static const auto stranger = Certificate::generate();
  unsigned char* der = nullptr;
  const int length = i2d_X509(stranger->x509(), &der);
  Datagram out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// Every forged shape: malformed ones and well-formed ones.
std::vector<testing::ForgedShape> all_forgeries() {
  auto shapes = testing::handshake_forgeries();
  for (auto& shape : testing::well_formed_forgeries(stranger_certificate())) shapes.push_back(std::move(shape));
  return shapes;
}

// How long the harness waits for a busy network thread to set up or end a batch: a starved thread
// (a loaded two-core machine) takes seconds, and giving up would leave the batch half built.
constexpr auto kStarvedThreadWait = std::chrono::milliseconds(60'000);

// Runs `count` handshakes, `at_once` at a time on one network thread, and waits for each batch to end
// (both ends connected, or either failed) for at most `limit`; a handshake still going then has no
// `took` and is not failed: a stall.
std::vector<HandshakePair> run_handshakes(int count, const LinkPolicy& policy, Clock::duration limit, int at_once = 16) {
  static const auto client_cert = Certificate::generate();
  static const auto server_cert = Certificate::generate();
  NetworkThread thread("test-handshakes");
  std::vector<HandshakePair> pairs(static_cast<std::size_t>(count));
  for (int first = 0; first < count; first += at_once) {
    const int last = std::min(count, first + at_once);
    thread.call([&] {
      for (int i = first; i < last; ++i) {
        HandshakePair& pair = pairs[static_cast<std::size_t>(i)];
        for (HandshakeEnd* end : {&pair.client, &pair.server}) end->wire = std::make_unique<testing::MemoryEnd>(thread);
        pair.client.wire->connect(pair.server.wire.get());
        pair.server.wire->connect(pair.client.wire.get());
        auto make = [&, i](HandshakeEnd& end, DtlsRole role, const std::string& expects) {
          DtlsCallbacks callbacks;
          callbacks.on_state = [&pair, &end](DtlsState s) {
            end.state = s;
            if (s == DtlsState::failed) pair.failed = true;
            if (pair.client.state == DtlsState::connected && pair.server.state == DtlsState::connected && !pair.took) {
              pair.took = Clock::now() - pair.started;
            }
          };
          end.dtls = std::make_unique<DtlsTransport>(thread, *end.wire,
                                                     role == DtlsRole::client ? client_cert : server_cert, role,
                                                     [expects](std::string_view fp) { return fp == expects; }, callbacks);
          if (policy.proving_client || role == DtlsRole::server) end.dtls->set_hello_key(hello_proof_key("client", "server"));
          end.wire->tamper = [&policy, i, role](std::vector<std::uint8_t>& datagram) {
            if (policy.lose && policy.lose(i, role)) datagram.clear();
          };
          end.wire->set_receiver([&policy, &end, i, role](Bytes datagram) {
            if (!end.dtls) return;  // a datagram still on its way when the batch ended
            if (policy.forged_before) {
              if (const Datagram* forged = policy.forged_before(i, role, end.received)) {
                for (int copy = 0; copy < policy.copies && end.dtls; ++copy) end.dtls->receive(*forged);
              }
            }
            ++end.received;
            end.dtls->receive(datagram);
          });
        };
        make(pair.client, DtlsRole::client, server_cert->fingerprint());
        make(pair.server, DtlsRole::server, client_cert->fingerprint());
      }
      for (int i = first; i < last; ++i) {
        pairs[static_cast<std::size_t>(i)].started = Clock::now();
        pairs[static_cast<std::size_t>(i)].client.dtls->start(30000);
      }
    }, kStarvedThreadWait);
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      // A starved network thread may not take the question in time: not settled yet.
      const bool settled = thread.call([&] {
        return std::all_of(pairs.begin() + first, pairs.begin() + last,
                           [](const HandshakePair& p) { return p.took || p.failed; });
      }).value_or(false);
      if (settled) break;
      std::this_thread::sleep_for(10ms);
    }
    thread.call([&] {
      for (int i = first; i < last; ++i) {
        pairs[static_cast<std::size_t>(i)].client.dtls.reset();
        pairs[static_cast<std::size_t>(i)].server.dtls.reset();
      }
    }, kStarvedThreadWait);
  }
  return pairs;
}

std::string outcome(const HandshakePair& pair) {
  if (pair.failed) return "failed";
  if (!pair.took) return "stalled";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*pair.took).count()) + " ms";
}

// Each forged shape reaches the client, then the server, just before one genuine datagram: the
// first, the second, ... past the last of the handshake (the client receives 7, the server 6).
// Every handshake completes. The goal is 2 s each and on an idle machine they take milliseconds;
// the bound is 5 s for a loaded two-core machine, and the slowest is printed. Before the gate, many
// shapes ended the handshake at once or stalled it until its 30 s deadline.
TEST(DtlsHandshakeForgery, EveryShapeBeforeEveryDatagramInBothRoles) {
  constexpr int kPoints = 8;
  const auto shapes = all_forgeries();
  for (DtlsRole victim : {DtlsRole::client, DtlsRole::server}) {
    const char* role = victim == DtlsRole::client ? "client" : "server";
    LinkPolicy policy;
    const int count = static_cast<int>(shapes.size()) * kPoints;
    policy.forged_before = [&](int pair, DtlsRole receiver, int index) -> const Datagram* {
      if (receiver != victim || index != pair % kPoints) return nullptr;
      return &shapes[static_cast<std::size_t>(pair / kPoints)].datagram;
    };
    auto pairs = run_handshakes(count, policy, 6s, 8);
    Clock::duration slowest{};
    std::string slowest_case;
    int over_goal = 0;
    for (int i = 0; i < count; ++i) {
      const auto& pair = pairs[static_cast<std::size_t>(i)];
      EXPECT_TRUE(pair.took && *pair.took < 5s)
          << shapes[static_cast<std::size_t>(i / kPoints)].name << ", to the " << role << " before its datagram "
          << i % kPoints << ": " << outcome(pair);
      if (!pair.took || *pair.took >= 2s) ++over_goal;
      if (pair.took && *pair.took > slowest) {
        slowest = *pair.took;
        slowest_case = shapes[static_cast<std::size_t>(i / kPoints)].name + " before datagram " + std::to_string(i % kPoints);
      }
    }
    std::printf("%zu shapes at %d places, forged to the %s: %d of %d over 2 s; the slowest took %lld ms (%s)\n",
                shapes.size(), kPoints, role, over_goal, count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                slowest_case.c_str());
  }
}

// The handshake-forgery table's well-formed messages (a HelloVerifyRequest, a ServerHello, a
// Certificate at message_seq 1, 2 or 3, a ClientHello) and their relatives, five copies of each
// before the first datagram that reaches the client (after its ClientHello left: the server's
// answer) or the server (the client's ClientHello), and again before the second. Before, a forged
// HelloVerifyRequest or ServerHello stalled the client until its retransmissions ran out, a forged
// Certificate ended the handshake in both roles, a forged ClientHello stalled the server.
TEST(DtlsHandshakeForgery, FiveCopiesOfEachWellFormedForgeryBeforeThePeersFirstDatagramsInBothRoles) {
  const auto shapes = testing::well_formed_forgeries(stranger_certificate());
  constexpr int kPoints = 2;
  for (const auto& [proving, victim] : {std::pair{true, DtlsRole::client}, std::pair{true, DtlsRole::server},
                                        std::pair{false, DtlsRole::client}, std::pair{false, DtlsRole::server}}) {
    const std::string role = std::string(victim == DtlsRole::client ? "client" : "server") +
                             (proving ? "" : " (its client proving nothing, as a browser)");
    LinkPolicy policy;
    policy.copies = 5;
    policy.proving_client = proving;
    const int count = static_cast<int>(shapes.size()) * kPoints;
    policy.forged_before = [&](int pair, DtlsRole receiver, int index) -> const Datagram* {
      if (receiver != victim || index != pair % kPoints) return nullptr;
      return &shapes[static_cast<std::size_t>(pair / kPoints)].datagram;
    };
    auto pairs = run_handshakes(count, policy, 6s, 8);
    Clock::duration slowest{};
    std::string slowest_case;
    for (int i = 0; i < count; ++i) {
      const auto& pair = pairs[static_cast<std::size_t>(i)];
      const std::string name = shapes[static_cast<std::size_t>(i / kPoints)].name;
      EXPECT_TRUE(pair.took && *pair.took < 5s)
          << "5 x " << name << ", to the " << role << " before its datagram " << i % kPoints << ": " << outcome(pair);
      if (pair.took && *pair.took > slowest) {
        slowest = *pair.took;
        slowest_case = name + " before datagram " + std::to_string(i % kPoints);
      }
    }
    std::printf("%zu well-formed shapes x 5 at %d places, forged to the %s: the slowest took %lld ms (%s)\n",
                shapes.size(), kPoints, role.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                slowest_case.c_str());
  }
}

// The client takes a forged HelloVerifyRequest only for want of the server's (every answer of the
// server lost for the first 350 ms): the server then answers the ClientHello with the wrong cookie
// with its own request, and the client starts over with that one. Before, the client sent the
// ClientHello with the forged cookie until its retransmissions ran out.
TEST(DtlsHandshakeForgery, AForgedHelloVerifyRequestTakenForWantOfTheServersCostsOneStartOver) {
  const auto shapes = testing::well_formed_forgeries(stranger_certificate());
  const Datagram& forged = shapes.front().datagram;  // the HelloVerifyRequest
  ASSERT_NE(shapes.front().name.find("HelloVerifyRequest"), std::string::npos);
  constexpr int kHandshakes = 4;
  const auto start = Clock::now();
  LinkPolicy policy;
  policy.copies = 5;
  policy.lose = [&](int, DtlsRole sender) { return sender == DtlsRole::server && Clock::now() - start < 350ms; };
  policy.forged_before = [&](int, DtlsRole receiver, int index) -> const Datagram* {
    return receiver == DtlsRole::client && index == 0 ? &forged : nullptr;
  };
  // The forged request must reach the client with nothing of the server's: forge it as the first
  // genuine datagram would come, lost or not.
  auto pairs = run_handshakes(kHandshakes, policy, 8s, kHandshakes);
  for (const auto& pair : pairs) EXPECT_TRUE(pair.took && *pair.took < 5s) << outcome(pair);
}

// Each datagram either way lost at random, 10 % and then 20 %: every handshake completes, each
// within 15 s (a bound for a loaded machine; the goal is a p95 of 3 s, and the figures printed are
// what to watch). Before, a lost final flight or a repeat dropped as a replay could
// leave both ends waiting on each other until the deadline.
TEST(DtlsHandshakeLoss, EveryHandshakeCompletesUnderRandomLoss) {
  constexpr int kHandshakes = 40;
  for (double loss : {0.10, 0.20}) {
    std::mt19937 random(static_cast<std::uint32_t>(loss * 1000));
    LinkPolicy policy;
    policy.lose = [&](int, DtlsRole) { return std::uniform_real_distribution<double>(0, 1)(random) < loss; };
    auto pairs = run_handshakes(kHandshakes, policy, 16s, 8);
    std::vector<double> seconds;
    int completed = 0;
    for (const auto& pair : pairs) {
      if (pair.took && *pair.took < 15s) ++completed;
      seconds.push_back(pair.took ? std::chrono::duration<double>(*pair.took).count() : 99);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("loss %.0f %%: %d of %d handshakes within 15 s; median %.2f s, p95 %.2f s, slowest %.2f s\n",
                loss * 100, completed, kHandshakes, seconds[seconds.size() / 2], seconds[seconds.size() * 95 / 100],
                seconds.back());
    EXPECT_EQ(completed, kHandshakes) << "loss " << loss * 100 << " %";
  }
}

// A DTLS server that answers our ClientHello with a HelloVerifyRequest just as our retransmission
// falls due (OpenSSL's timer counts as run out 15 ms early) gets one ClientHello back, the one with
// its cookie: our first ClientHello again beside it would draw another HelloVerifyRequest, and a
// server that starts over on every ClientHello with a cookie (werift) then never finishes. A request
// bound to our ClientHello (a server of ours) is answered at once; any other (here an OpenSSL
// server's own cookie) only once a server that sends none would have answered, and then too only
// with the ClientHello that carries it.
TEST(DtlsHandshakeCookie, AHelloVerifyRequestDrawsOnlyTheClientHelloWithItsCookie) {
  struct Wire : Transport {
    bool send(Bytes packet) override {
      sent.emplace_back(packet.begin(), packet.end());
      return true;
    }
    std::vector<std::vector<std::uint8_t>> sent;
  };
  // A cookie-exchanging OpenSSL server: all it does here is answer a ClientHello without a cookie,
  // with the cookie the test chose.
  static std::vector<std::uint8_t> cookie;
  struct CookieServer {
    CookieServer() {
      SSL_CTX_set_cookie_generate_cb(ctx, [](SSL*, unsigned char* out, unsigned int* length) {
        std::memcpy(out, cookie.data(), cookie.size());
        *length = static_cast<unsigned int>(cookie.size());
        return 1;
      });
      SSL_CTX_set_cookie_verify_cb(ctx, [](SSL*, const unsigned char* in, unsigned int length) {
        return std::vector<std::uint8_t>(in, in + length) == cookie ? 1 : 0;
      });
      ssl = SSL_new(ctx);
      SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
      in = BIO_new(BIO_s_mem());
      out = BIO_new(BIO_s_mem());
      BIO_set_mem_eof_return(in, -1);
      SSL_set_bio(ssl, in, out);
      SSL_set_accept_state(ssl);
    }
    ~CookieServer() {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    std::vector<std::vector<std::uint8_t>> answer(const std::vector<std::uint8_t>& datagram) {
      BIO_write(in, datagram.data(), static_cast<int>(datagram.size()));
      SSL_do_handshake(ssl);
      std::vector<std::vector<std::uint8_t>> answers;
      std::uint8_t buffer[4096];
      for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) answers.emplace_back(buffer, buffer + n);
      return answers;
    }
    SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
  };
  // Each record's handshake message type and message_seq, "1#0" for our first ClientHello.
  auto messages = [](const std::vector<std::vector<std::uint8_t>>& datagrams) {
    std::string out;
    for (const auto& datagram : datagrams) out += testing::describe_datagram(datagram) + " |";
    return out;
  };
  static const auto certificate = Certificate::generate();
  struct Case {
    bool ours;     // the cookie is bound to our ClientHello's random, as our servers make it
    int after_ms;  // when the request reaches us after our ClientHello
  };
  // Well before the first retransmission (100 ms), and inside the last 15 ms before it.
  for (const Case c : {Case{true, 10}, Case{true, 92}, Case{false, 10}}) {
    SCOPED_TRACE(std::string(c.ours ? "our cookie, " : "another cookie, ") + std::to_string(c.after_ms) + " ms");
    NetworkThread thread("test-cookie");
    Wire wire;
    std::unique_ptr<DtlsTransport> client;
    std::vector<std::vector<std::uint8_t>> verify;
    Clock::time_point hello_at;
    thread.call([&] {
      client = std::make_unique<DtlsTransport>(thread, wire, certificate, DtlsRole::client,
                                               [](std::string_view) { return true; }, DtlsCallbacks{});
      client->start();
      hello_at = Clock::now();
    });
    ASSERT_EQ(wire.sent.size(), 1u);
    cookie.assign({'m', 'o', 'l', 'v', 'e', 'x', '0', '1'});
    if (c.ours) {
      const auto hello = split_records(wire.sent[0]).records.at(0);
      const auto fields = read_client_hello(hello.body.subspan(kDtlsFragmentHeaderSize));
      ASSERT_TRUE(fields);
      cookie = HelloCookies().cookie_for(fields->random);
    }
    CookieServer server;
    verify = server.answer(wire.sent[0]);
    ASSERT_EQ(verify.size(), 1u);
    ASSERT_NE(testing::describe_datagram(verify[0]).find("hs3#0"), std::string::npos) << messages(verify);
    thread.call([&] {
      // On the network thread, so our own retransmission timer cannot run meanwhile (a busy machine
      // that wakes us later only puts OpenSSL's timer further past due).
      std::this_thread::sleep_until(hello_at + std::chrono::milliseconds(c.after_ms));
      wire.sent.clear();
      client->receive(verify[0]);
    });
    if (c.ours) {
      EXPECT_EQ(messages(wire.sent), " 22/0 hs1#1 |");
    } else {
      // Nothing at once; the ClientHello with the cookie once the wait is over, and no first
      // ClientHello after it.
      EXPECT_EQ(messages(wire.sent), "");
      std::optional<Clock::duration> answered;
      for (auto until = Clock::now() + 5s; Clock::now() < until && !answered; std::this_thread::sleep_for(5ms)) {
        answered = *thread.call([&]() -> std::optional<Clock::duration> {
          const std::string sent = messages(wire.sent);
          if (sent.find("hs1#1") == std::string::npos) return std::nullopt;
          return Clock::now() - hello_at;
        });
      }
      ASSERT_TRUE(answered) << "never answered the request: " << *thread.call([&] { return messages(wire.sent); });
      EXPECT_GE(*answered, HelloVerifyChoice::kPatience);
      thread.call([&] {
        const std::string sent = messages(wire.sent);
        const std::string after = sent.substr(sent.find("hs1#1"));
        EXPECT_EQ(after.find("hs1#0"), std::string::npos) << sent;
      });
    }
    thread.call([&] { client.reset(); });
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
