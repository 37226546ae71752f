/*
 * Maps the two authentication modes to and from their wire names, and computes hex HMAC-SHA256
 * tags under a session key with OpenSSL.
 */
#include "core/auth/auth_mode.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/auth/hex.hpp"
#include "core/base/panic.hpp"

namespace molvex_core::auth {

// Every value other than temp maps to "fixed".
std::string_view auth_mode_name(AuthMode mode) { return mode == AuthMode::temp ? "temp" : "fixed"; }

std::optional<AuthMode> auth_mode_from_name(std::string_view name) {
  if (name == "temp") return AuthMode::temp;
  if (name == "fixed") return AuthMode::fixed;
  return std::nullopt;
}

std::string hmac_sha256_hex(const SessionKey& key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size) == nullptr) {
    // A failed HMAC ends the process through panic instead of returning an empty tag.
    panic("HMAC-SHA256 failed");
  }
  return hex_lower({mac, mac_size});
}

}  // namespace molvex_core::auth
