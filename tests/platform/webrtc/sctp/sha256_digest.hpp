#pragma once
// A running SHA-256, for checking that a transfer arrived byte for byte.
#include <openssl/evp.h>

#include <cstddef>
#include <span>
#include <vector>

namespace molvex_platform::webrtc::testing {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const std::byte> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::vector<unsigned char> done() {
    std::vector<unsigned char> out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace molvex_platform::webrtc::testing
