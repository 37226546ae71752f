/*
 * Wraps OpenSSL's EVP AES-256-GCM in two one-shot calls: seal encrypts and appends the tag, and
 * open decrypts and checks the tag. Each call builds a fresh context, owned by a unique_ptr that
 * frees it on every return. Associated data is fed before the payload. Any library failure, and
 * any length that differs from the one expected, becomes an empty optional. Both calls refuse
 * inputs over 2^30 bytes, so every length fits the int that OpenSSL takes.
 */
#include "core/impl/aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace molvex_core::aes_gcm {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Narrowing cast for OpenSSL's int lengths; callers cap sizes at 2^30 before any call, so the
// result stays positive.
int as_int(std::size_t n) { return static_cast<int>(n); }

// Feeds the associated data; GCM takes it as an update with no output buffer.
bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> ad, bool encrypt) {
  // With no associated data the call is skipped entirely rather than made with a zero length.
  if (ad.empty()) return true;
  int out_len = 0;
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out_len, ad.data(), as_int(ad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &out_len, ad.data(), as_int(ad.size()))) == 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> plaintext) {
  // 1u << 30 is 1 073 741 824 bytes, well under INT_MAX, so as_int cannot wrap.
  if (plaintext.size() > (1u << 30) || associated_data.size() > (1u << 30)) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  // The default GCM nonce length is 12 bytes, the size we use.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  // Associated data must go in after init and before any payload update, which is why it comes
  // here.
  if (!add_associated_data(ctx.get(), associated_data, true)) return std::nullopt;
  // Room for the ciphertext followed by the tag: a 100-byte plaintext gives 116 bytes, with the
  // tag at offset 100.
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  int len = 0;
  // An empty plaintext skips the update, and the output is then the tag alone; GCM emits exactly
  // one byte per input byte, so any other length counts as failure.
  if (!plaintext.empty() &&
      (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(plaintext.size())) != 1 ||
       static_cast<std::size_t>(len) != plaintext.size())) {
    return std::nullopt;
  }
  // GCM writes nothing on finishing; the buffer only keeps the call well-formed.
  std::array<std::uint8_t, 16> tail{};
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail.data(), &final_len) != 1 || final_len != 0) {
    return std::nullopt;
  }
  // The tag only exists once Final has run, so it is read afterwards and written straight after
  // the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagBytes), out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t, kTagBytes> tag) {
  if (ciphertext.size() > (1u << 30) || associated_data.size() > (1u << 30)) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (!add_associated_data(ctx.get(), associated_data, false)) return std::nullopt;
  // Plaintext has the same length as the ciphertext.
  std::vector<std::uint8_t> out(ciphertext.size());
  int len = 0;
  if (!ciphertext.empty() &&
      (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(ciphertext.size())) != 1 ||
       static_cast<std::size_t>(len) != ciphertext.size())) {
    return std::nullopt;
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  std::array<std::uint8_t, kTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  // The expected tag must be set before DecryptFinal, which is where the comparison happens.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagBytes), expected.data()) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> tail{};
  int final_len = 0;
  // Plaintext already written into out is dropped unless Final accepts the tag, so nothing
  // unauthenticated is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), tail.data(), &final_len) != 1 || final_len != 0) return std::nullopt;
  return out;
}

}  // namespace molvex_core::aes_gcm
