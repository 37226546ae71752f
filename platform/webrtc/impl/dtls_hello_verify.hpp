#pragma once
// The cookie exchange of DTLS 1.2 (RFC 6347 section 4.2.1), as both our ends run it.
//
// As server we answer a ClientHello with a HelloVerifyRequest ourselves, without state, and let
// OpenSSL see only a ClientHello that carries our cookie: anyone can send a ClientHello from the
// peer's address, but only the peer receives our cookie. Answering a forged ClientHello with a
// ServerHello would have shown the genuine client a flight signed over someone else's random,
// which ends its handshake. Our cookie is a secret token of this transport, which any client may
// echo (so a client that took our answer to someone else's ClientHello still gets in), followed by
// a tag of the client's random, by which a client of ours knows the request answers its own hello.
//
// As client a HelloVerifyRequest proves nothing by itself, and answering a forged one costs the
// session at a server that sends none (its next message is our Certificate, and a ClientHello
// there ends its handshake). So one bound to our random is taken at once; any other only once no
// ServerHello could still come, and a wrong one is left for another by starting again.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

inline constexpr std::size_t kCookieSize = 32;

// Server side: this transport's token, and the cookies made from it.
class HelloCookies {
 public:
  HelloCookies();
  std::vector<std::uint8_t> cookie_for(Bytes client_random) const;
  bool valid(Bytes cookie) const;  // made by this transport, for any ClientHello

 private:
  std::array<std::uint8_t, 16> token_{};
};

// Client side: the cookie answers a ClientHello with this random (a server of ours made it).
bool cookie_answers(Bytes cookie, Bytes client_random);

// A ClientHello extension of ours (a private-use number, RFC 8446 section 4.2) that proves the
// client knows both ends' ICE passwords, which only the two peers (and the signalling between them)
// have seen: a server of ours reads the ClientHello that carries it as the peer's own at once,
// without the cookie exchange's round trip. Any other server ignores it.
inline constexpr std::uint16_t kHelloProofExtension = 0xFF00;
inline constexpr std::size_t kHelloProofSize = 16;
// The key both ends derive from the DTLS client's and the DTLS server's ICE passwords.
std::vector<std::uint8_t> hello_proof_key(std::string_view client_ice_password, std::string_view server_ice_password);
// The extension's body for a ClientHello with this random.
std::array<std::uint8_t, kHelloProofSize> hello_proof(Bytes key, Bytes client_random);

// The fields of a ClientHello body the exchange needs; none when the body is not one.
struct ClientHelloFields {
  Bytes random;
  Bytes cookie;
  Bytes proof;  // the body of our extension; empty when it has none
};
// The ClientHello carries our extension, made with `key` for its random.
bool hello_proven(const ClientHelloFields& hello, Bytes key);
std::optional<ClientHelloFields> read_client_hello(Bytes body);
// The same ClientHello without its cookie.
std::vector<std::uint8_t> without_cookie(Bytes client_hello_body);
// The cookie of a HelloVerifyRequest body; none when the body is not one.
std::optional<Bytes> hello_verify_cookie(Bytes body);

// A HelloVerifyRequest answering a ClientHello: message_seq 0, the ClientHello's record number (as
// the RFC asks), DTLS 1.0 in the record and the message as servers send it.
std::vector<std::uint8_t> hello_verify_request_record(std::uint64_t record_seq, Bytes cookie);

// Which HelloVerifyRequest the client answers, and when it starts again with another: a pure
// decision on the caller's clock. Requests are told here only if they came after our first
// ClientHello left (one sent before cannot answer it).
class HelloVerifyChoice {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after our first ClientHello a server that sends no HelloVerifyRequest has had to
  // answer (or answer one of our retransmissions): a request not bound to our random waits this long.
  static constexpr auto kPatience = std::chrono::milliseconds(300);
  // Retransmissions of our ClientHello with a request's cookie that went unanswered before another
  // request is tried instead; and how often the handshake starts again at most.
  static constexpr int kUnansweredBeforeAnother = 2;
  static constexpr int kMostRestarts = 4;
  static constexpr std::size_t kMostRequests = 8;

  void hello_sent(Clock::time_point now);
  // `genuine`: the cookie is bound to one of our randoms.
  void seen(Bytes body, Bytes cookie, bool genuine);

  struct Decision {
    enum class Action { wait, take, restart } action = Action::wait;
    std::vector<std::uint8_t> request;   // the HelloVerifyRequest body to answer (take, restart)
    std::optional<Clock::time_point> recheck;  // wait: decide again then
  };
  // `taken`: the cookie this try of the handshake answered already (none yet); `unanswered`: our
  // retransmissions of the ClientHello carrying it that drew nothing.
  Decision decide(Clock::time_point now, const std::optional<std::vector<std::uint8_t>>& taken, int unanswered) const;
  // The decision was carried out: a restart counts, the request is tried.
  void carried_out(const Decision& decision);
  int restarts() const { return restarts_; }

 private:
  struct Request {
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> cookie;
    bool genuine = false;
    bool tried = false;
    int seen = 0;
    std::uint64_t order = 0;
  };
  const Request* best(bool untried_only) const;
  const Request* find(const std::vector<std::uint8_t>& cookie) const;

  std::optional<Clock::time_point> hello_at_;
  std::vector<Request> requests_;
  std::uint64_t order_ = 0;
  int restarts_ = 0;
};

}  // namespace molvex_platform::webrtc
