/*
 * Makes and checks the cookies of the DTLS cookie exchange, and on the client side picks which
 * HelloVerifyRequest to answer. A cookie is a per-instance random token followed by a digest tag
 * of the ClientHello's random, so valid() only checks that the token is ours, while
 * cookie_answers() ties the cookie to one ClientHello. A separate HMAC proof, keyed by both ICE
 * passwords and carried as a ClientHello extension, lets a hello be recognised as the peer's.
 * HelloVerifyChoice learns of requests through seen() and of our first ClientHello through
 * hello_sent(), answers decide(), and expects carried_out() for each decision acted on.
 */
#include "platform/webrtc/impl/dtls_hello_verify.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "platform/webrtc/bytes/byte_reader.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {
namespace {

using bytes::ByteReader;

constexpr std::size_t kTokenSize = 16;
constexpr std::size_t kRandomSize = 32;


// The second half of our cookies: says which ClientHello it answers, and nothing about the token.
std::array<std::uint8_t, kCookieSize - kTokenSize> random_tag(Bytes client_random) {
  static constexpr char kLabel[] = "molvex dtls hello";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kLabel, sizeof kLabel - 1) == 1 &&
            EVP_DigestUpdate(ctx, client_random.data(), client_random.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  std::array<std::uint8_t, kCookieSize - kTokenSize> tag{};
  // The SHA-256 digest is cut to the tag's length, the bytes a cookie has after its token.
  if (ok) std::copy_n(digest, tag.size(), tag.begin());
  return tag;
}

}  // namespace

HelloCookies::HelloCookies() {
  // The token is drawn once per HelloCookies, so a cookie made by another instance fails valid().
  if (RAND_bytes(token_.data(), static_cast<int>(token_.size())) != 1) {
    // Without randomness OpenSSL cannot make the handshake's keys either; a fixed token then only
    // weakens what that failure ends anyway.
    token_.fill(0x5A);
  }
}

std::vector<std::uint8_t> HelloCookies::cookie_for(Bytes client_random) const {
  // Layout: the 16 token bytes first, then the tag, kCookieSize bytes in all.
  std::vector<std::uint8_t> cookie(token_.begin(), token_.end());
  const auto tag = random_tag(client_random);
  cookie.insert(cookie.end(), tag.begin(), tag.end());
  return cookie;
}

bool HelloCookies::valid(Bytes cookie) const {
  // Only the token half is compared here, in constant time; which ClientHello the cookie belongs
  // to is cookie_answers' test.
  return cookie.size() == kCookieSize && CRYPTO_memcmp(cookie.data(), token_.data(), kTokenSize) == 0;
}

bool cookie_answers(Bytes cookie, Bytes client_random) {
  // A random that is not 32 bytes cannot be a ClientHello's, so it never matches.
  if (cookie.size() != kCookieSize || client_random.size() != kRandomSize) return false;
  const auto tag = random_tag(client_random);
  return CRYPTO_memcmp(cookie.data() + kTokenSize, tag.data(), tag.size()) == 0;
}

std::vector<std::uint8_t> hello_proof_key(std::string_view client_ice_password, std::string_view server_ice_password) {
  std::vector<std::uint8_t> key(client_ice_password.begin(), client_ice_password.end());
  key.push_back(0);  // no password holds a NUL: the two cannot run into each other
  key.insert(key.end(), server_ice_password.begin(), server_ice_password.end());
  return key;
}

std::array<std::uint8_t, kHelloProofSize> hello_proof(Bytes key, Bytes client_random) {
  static constexpr char kLabel[] = "molvex dtls hello proof";
  std::vector<std::uint8_t> data(kLabel, kLabel + sizeof kLabel - 1);
  data.insert(data.end(), client_random.begin(), client_random.end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  std::array<std::uint8_t, kHelloProofSize> proof{};
  // HMAC-SHA256 under the joined passwords over the label and random; the first kHelloProofSize
  // bytes are copied only when the MAC succeeded with at least that many.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(), mac,
                sizeof mac, &length) != nullptr &&
      length >= proof.size()) {
    std::copy_n(mac, proof.size(), proof.begin());
  }
  return proof;
}

std::optional<ClientHelloFields> read_client_hello(Bytes body) {
  if (!well_formed_message(dtls_message::client_hello, body)) return std::nullopt;
  ByteReader r = ByteReader(std::as_bytes(body));
  // Skips the 2-byte client_version, so the random taken next is body bytes 2 up to 34.
  r.skip(2);
  ClientHelloFields fields;
  fields.random = body.subspan(2, kRandomSize);
  r.skip(kRandomSize);
  r.skip(r.u8());  // session_id
  const std::size_t cookie = r.u8();
  // The reader must still be ok, with the session_id and the cookie length read, before the cookie
  // span is cut at its position.
  if (!r.ok()) return std::nullopt;
  fields.cookie = body.subspan(r.position(), cookie);
  r.skip(cookie);
  r.skip(r.u16());  // cipher_suites
  r.skip(r.u8());   // compression_methods
  // A hello without extensions returns with no proof.
  if (r.remaining() == 0) return fields;
  r.u16();  // the extensions' block fills the rest (checked by well_formed_message)
  // Each extension has a 2-byte type and a 2-byte length; only one whose skip leaves the reader ok
  // is taken, and a repeated proof extension leaves the last one in fields.
  while (r.ok() && r.remaining() >= 4) {
    const std::uint16_t type = r.u16();
    const std::size_t length = r.u16();
    const std::size_t at = r.position();
    r.skip(length);
    if (r.ok() && type == kHelloProofExtension) fields.proof = body.subspan(at, length);
  }
  return fields;
}

bool hello_proven(const ClientHelloFields& hello, Bytes key) {
  // With an empty key or a proof of the wrong size, the hello is never proven.
  if (key.empty() || hello.proof.size() != kHelloProofSize) return false;
  const auto expected = hello_proof(key, hello.random);
  return CRYPTO_memcmp(expected.data(), hello.proof.data(), expected.size()) == 0;
}

std::vector<std::uint8_t> without_cookie(Bytes body) {
  const auto fields = read_client_hello(body);
  if (!fields) return {};
  // The byte just before the cookie is its length, and it is the last byte copied into out.
  const auto cookie_at = static_cast<std::size_t>(fields->cookie.data() - body.data());
  std::vector<std::uint8_t> out(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cookie_at));
  out.back() = 0;  // the cookie's length
  // For a 20-byte cookie, the result is 20 bytes shorter, with a zero length byte where the cookie
  // was.
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(cookie_at + fields->cookie.size()), body.end());
  return out;
}

std::optional<Bytes> hello_verify_cookie(Bytes body) {
  if (!well_formed_message(dtls_message::hello_verify_request, body)) return std::nullopt;
  // After the 2-byte server_version and the 1-byte cookie length, the rest of a well-formed body
  // is the cookie.
  return body.subspan(3);
}

std::vector<std::uint8_t> hello_verify_request_record(std::uint64_t record_seq, Bytes cookie) {
  constexpr std::uint16_t kDtls10 = 0xFEFF;
  // The body is the version in big-endian, the cookie length, then the cookie; it is sent as
  // message_seq 0 under the given record number.
  std::vector<std::uint8_t> body{kDtls10 >> 8, kDtls10 & 0xFF, static_cast<std::uint8_t>(cookie.size())};
  body.insert(body.end(), cookie.begin(), cookie.end());
  std::vector<std::uint8_t> out;
  append_message_records(out, kDtls10, record_seq, dtls_message::hello_verify_request, 0, body);
  return out;
}

void HelloVerifyChoice::hello_sent(Clock::time_point now) {
  // Only the first ClientHello's time is kept, so patience runs from the start and not from
  // retransmissions.
  if (!hello_at_) hello_at_ = now;
}

void HelloVerifyChoice::seen(Bytes body, Bytes cookie, bool genuine) {
  const std::vector<std::uint8_t> key(cookie.begin(), cookie.end());
  for (Request& r : requests_) {
    // Requests are keyed by cookie: a repeat only raises its count, and once genuine a request
    // stays genuine.
    if (r.cookie == key) {
      ++r.seen;
      r.genuine = r.genuine || genuine;
      return;
    }
  }
  if (requests_.size() == kMostRequests) {
    // Full (someone sends many): the least seen untried one we cannot trust goes.
    auto victim = requests_.end();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (it->genuine || it->tried) continue;
      if (victim == requests_.end() || it->seen < victim->seen) victim = it;
    }
    // When every kept request is genuine or already tried, the new one is dropped rather than
    // evicting any of them.
    if (victim == requests_.end()) return;
    requests_.erase(victim);
  }
  // order_ rises with each new request and gives best() its tie-break.
  requests_.push_back({std::vector<std::uint8_t>(body.begin(), body.end()), key, genuine, false, 1, ++order_});
}

const HelloVerifyChoice::Request* HelloVerifyChoice::find(const std::vector<std::uint8_t>& cookie) const {
  for (const Request& r : requests_) {
    if (r.cookie == cookie) return &r;
  }
  return nullptr;
}

// Genuine first; then the one seen most (a server repeats its request to each of our
// retransmissions), then the earliest.
const HelloVerifyChoice::Request* HelloVerifyChoice::best(bool untried_only) const {
  const Request* pick = nullptr;
  for (const Request& r : requests_) {
    if (untried_only && r.tried) continue;
    // pick->order and r.order are swapped so that the smaller order wins ties: two non-genuine
    // requests each seen 3 times, with orders 1 and 2, keep order 1.
    if (pick == nullptr || std::tie(r.genuine, r.seen, pick->order) > std::tie(pick->genuine, pick->seen, r.order)) pick = &r;
  }
  return pick;
}

HelloVerifyChoice::Decision HelloVerifyChoice::decide(Clock::time_point now,
                                                      const std::optional<std::vector<std::uint8_t>>& taken,
                                                      int unanswered) const {
  Decision d;
  if (!taken) {
    const Request* pick = best(true);
    if (pick == nullptr) return d;
    // An unproven request is taken only after kPatience has passed since our first ClientHello,
    // which leaves time for a genuine one; recheck says when to ask again.
    if (!pick->genuine && hello_at_ && now < *hello_at_ + kPatience) {
      d.recheck = *hello_at_ + kPatience;
      return d;
    }
    // Before any ClientHello has left, an unproven request is not taken.
    if (!pick->genuine && !hello_at_) return d;
    d.action = Decision::Action::take;
    d.request = pick->body;
    return d;
  }
  // The request already answered was genuine: nothing else can be right.
  const Request* answered = find(*taken);
  // Nothing is restarted once kMostRestarts restarts have been spent.
  if ((answered != nullptr && answered->genuine) || restarts_ >= kMostRestarts) return d;
  const Request* pick = best(true);
  // There is nothing to switch to when the best untried request is the one already taken.
  if (pick == nullptr || pick->cookie == *taken) return d;
  // A different request restarts the handshake if it is genuine, or once unanswered has reached
  // kUnansweredBeforeAnother.
  if (pick->genuine || unanswered >= kUnansweredBeforeAnother) {
    d.action = Decision::Action::restart;
    d.request = pick->body;
  }
  return d;
}

void HelloVerifyChoice::carried_out(const Decision& decision) {
  // A restart raises the count that decide() caps; every request with the same body is marked
  // tried, so best(true) skips it.
  if (decision.action == Decision::Action::wait) return;
  if (decision.action == Decision::Action::restart) ++restarts_;
  for (Request& r : requests_) {
    if (r.body == decision.request) r.tried = true;
  }
}

}  // namespace molvex_platform::webrtc
