#pragma once
// The connection's DTLS identity: a self-signed ECDSA P-256 certificate made for one connection, and
// its SHA-256 fingerprint as the description carries it (upper-case hex pairs joined by colons).
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace molvex_platform::webrtc {

class Certificate {
 public:
  // None when OpenSSL cannot make a key or sign (the caller fails the connection).
  static std::shared_ptr<const Certificate> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return cert_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  Certificate(EVP_PKEY* key, X509* cert);
  EVP_PKEY* key_;
  X509* cert_;
  std::string fingerprint_;
};

// "AB:CD:..." over the DER encoding; empty on failure.
std::string sha256_fingerprint(X509* cert);

}  // namespace molvex_platform::webrtc
