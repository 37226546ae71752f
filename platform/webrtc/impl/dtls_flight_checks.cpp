/*
 * Reads the peer's Certificate message down to its first X.509 certificate and checks handshake
 * signatures against that certificate's public key with OpenSSL's EVP interface. first_certificate
 * frames and decodes the DER entry; scheme turns a SignatureAndHashAlgorithm into a digest, key
 * type and padding; signature_holds splits the signed part and verifies it over the given data.
 * The exported checks build that data (both randoms and the ECDHE parameters, or a transcript),
 * and append_transcript lays each message out with its single-fragment DTLS header.
 */
#include "platform/webrtc/impl/dtls_flight_checks.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "platform/webrtc/bytes/byte_reader.hpp"
#include "platform/webrtc/impl/certificate.hpp"
#include "platform/webrtc/impl/dtls_records.hpp"

namespace molvex_platform::webrtc {
namespace {

using bytes::ByteReader;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Bytes as_bytes_view(bytes::ByteView view) {
  return {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()};
}

// Only the first entry is decoded; later entries are counted in the list length but never parsed.
X509Ptr first_certificate(Bytes certificate_body) {
  ByteReader r = ByteReader(std::as_bytes(certificate_body));
  const std::size_t list = r.u24();
  const std::size_t length = r.u24();
  // The list length must equal what is left plus the 3-byte entry length already read. Example:
  // 500 DER bytes give list 503, and 500 remain after both reads, so 500 + 3 = 503 passes. An
  // empty entry or one longer than the rest is refused.
  if (!r.ok() || list != r.remaining() + 3 || length == 0 || length > r.remaining()) return nullptr;
  const Bytes der = as_bytes_view(r.bytes(length));
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it decoded, so a certificate that ends before its declared entry
  // length is refused.
  if (cert && p != der.data() + der.size()) return nullptr;  // bytes after the certificate's own end
  return cert;
}

// How a TLS 1.2 SignatureAndHashAlgorithm is checked (RFC 5246 section 7.4.1.4.1, RFC 8446 section
// 4.2.3): the digest, and the key type and padding the scheme needs. SHA-1 schemes are not among
// what we offer.
struct Scheme {
  const EVP_MD* md = nullptr;
  int key_type = 0;
  bool pss = false;
};
// A code missing from this table gives nullopt, so signature_holds returns false for it.
std::optional<Scheme> scheme(std::uint16_t algorithm) {
  switch (algorithm) {
    case 0x0403: return Scheme{EVP_sha256(), EVP_PKEY_EC};
    case 0x0503: return Scheme{EVP_sha384(), EVP_PKEY_EC};
    case 0x0603: return Scheme{EVP_sha512(), EVP_PKEY_EC};
    case 0x0401: return Scheme{EVP_sha256(), EVP_PKEY_RSA};
    case 0x0501: return Scheme{EVP_sha384(), EVP_PKEY_RSA};
    case 0x0601: return Scheme{EVP_sha512(), EVP_PKEY_RSA};
    case 0x0804: return Scheme{EVP_sha256(), EVP_PKEY_RSA, true};
    case 0x0805: return Scheme{EVP_sha384(), EVP_PKEY_RSA, true};
    case 0x0806: return Scheme{EVP_sha512(), EVP_PKEY_RSA, true};
    case 0x0809: return Scheme{EVP_sha256(), EVP_PKEY_RSA_PSS, true};
    case 0x080A: return Scheme{EVP_sha384(), EVP_PKEY_RSA_PSS, true};
    case 0x080B: return Scheme{EVP_sha512(), EVP_PKEY_RSA_PSS, true};
    // Ed25519 takes no separate digest, so md stays null and the one-shot EVP_DigestVerify reads
    // the raw data.
    case 0x0807: return Scheme{nullptr, EVP_PKEY_ED25519};
    default: return std::nullopt;
  }
}

// `signed_part` is a u16 SignatureAndHashAlgorithm and a u16-prefixed signature, filling it exactly.
bool signature_holds(Bytes certificate_body, Bytes data, Bytes signed_part) {
  ByteReader r = ByteReader(std::as_bytes(signed_part));
  const std::uint16_t algorithm = r.u16();
  const std::size_t length = r.u16();
  // The signature must be non-empty and fill the rest exactly: a trailing byte or a short length
  // refuses it.
  if (!r.ok() || length == 0 || length != r.remaining()) return false;
  const Bytes signature = as_bytes_view(r.bytes(length));
  const auto how = scheme(algorithm);
  X509Ptr cert = first_certificate(certificate_body);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  // The key's base type must be the one the scheme names, so an EC key is never tried under an RSA
  // scheme.
  if (!how || key == nullptr || EVP_PKEY_get_base_id(key) != how->key_type) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, how->md, nullptr, key) != 1) return false;
  // PSS padding is set on the context that EVP_DigestVerifyInit filled in, with the salt as long
  // as the digest.
  if (how->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  // Only a result of 1 is a good signature; 0 and negative errors both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace

std::string certificate_message_fingerprint(Bytes certificate_body) {
  X509Ptr cert = first_certificate(certificate_body);
  return cert ? sha256_fingerprint(cert.get()) : std::string();
}

bool server_key_exchange_signed(Bytes certificate_body, Bytes client_random, Bytes server_hello_body,
                                Bytes server_key_exchange_body) {
  constexpr std::size_t kRandom = 32;
  // A ServerHello body opens with a 2-byte version and then the 32-byte random, so it needs at
  // least 34 bytes.
  if (client_random.size() != kRandom || server_hello_body.size() < 2 + kRandom) return false;
  // The parameters: a named curve and its point; the signature follows them.
  ByteReader r = ByteReader(std::as_bytes(server_key_exchange_body));
  // The curve type must be 3, then a u16 curve and a u8-prefixed point. With a 65-byte point,
  // params is 1 + 2 + 1 + 65 = 69, so the signed data is 32 + 32 + 69 = 133 bytes.
  if (r.u8() != 3) return false;
  r.u16();
  r.skip(r.u8());
  if (!r.ok()) return false;
  const std::size_t params = r.position();
  std::vector<std::uint8_t> data(client_random.begin(), client_random.end());
  data.insert(data.end(), server_hello_body.begin() + 2, server_hello_body.begin() + 2 + kRandom);
  data.insert(data.end(), server_key_exchange_body.begin(), server_key_exchange_body.begin() + static_cast<std::ptrdiff_t>(params));
  return signature_holds(certificate_body, data, server_key_exchange_body.subspan(params));
}

bool certificate_verify_signed(Bytes certificate_body, Bytes transcript, Bytes certificate_verify_body) {
  return signature_holds(certificate_body, transcript, certificate_verify_body);
}

void append_transcript(std::vector<std::uint8_t>& transcript, std::uint8_t type, std::uint16_t message_seq, Bytes body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  // Twelve bytes: type, u24 length, u16 message_seq, a zero u24 fragment offset, then the fragment
  // length equal to the whole length.
  const std::uint8_t header[kDtlsFragmentHeaderSize] = {
      type,
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
      static_cast<std::uint8_t>(message_seq >> 8), static_cast<std::uint8_t>(message_seq),
      0, 0, 0,
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  transcript.insert(transcript.end(), std::begin(header), std::end(header));
  transcript.insert(transcript.end(), body.begin(), body.end());
}

}  // namespace molvex_platform::webrtc
