/*
 * Makes a fresh self-signed P-256 certificate and wraps key and certificate in a Certificate. The
 * Certificate owns and frees both, and it computes their SHA-256 fingerprint once at construction.
 */
#include "platform/webrtc/impl/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>

namespace molvex_platform::webrtc {

std::string sha256_fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A 32-byte SHA-256 digest gives 32 hex pairs and 31 colons, 95 characters, within the 96
  // reserved.
  out.reserve(length * 3);
  for (unsigned i = 0; i < length; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

Certificate::Certificate(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert), fingerprint_(sha256_fingerprint(cert)) {}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::shared_ptr<const Certificate> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return nullptr;
  X509* cert = X509_new();
  std::uint64_t serial = 0;
  // Each later step runs only while every earlier one succeeded, so any failure falls through to
  // the cleanup below.
  bool ok = cert != nullptr && RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1;
  ok = ok && X509_set_version(cert, X509_VERSION_3) == 1;
  // The shift clears the top bit, leaving a 63-bit random serial.
  ok = ok && ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1) == 1;
  // A day back for peers with skewed clocks; a month ahead is far beyond any one connection.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("molvex"), -1, -1, 0) == 1;
  // Issuer equals subject, so the certificate names itself, then is signed with its own key.
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return nullptr;
  }
  // From here the Certificate owns key and cert and frees both in its destructor.
  return std::shared_ptr<const Certificate>(new Certificate(key, cert));
}

}  // namespace molvex_platform::webrtc
