#include "core/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <variant>
#include <vector>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/utf8_check.hpp"
#include "core/impl/aes_gcm.hpp"

namespace molvex_core {
namespace {

namespace secret = molvex_platform::secret;

constexpr std::string_view kLogTarget = "molvex_core::vault::mac";

// The keychain's errSecItemNotFound: how a vanished item is described when an update misses it.
constexpr int kItemNotFoundCode = -25300;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

KeychainVault::KeychainVault(std::string service_name, std::shared_ptr<secret::SecretStore> keychain)
    : service_name_(std::move(service_name)), keychain_(std::move(keychain)) {}

KeychainVault::~KeychainVault() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

secret::ItemName KeychainVault::vault_keychain_query() const {
  return {service_name_, std::string(kVaultAccount)};
}

std::string KeychainVault::describe(const secret::StoreError& error) const {
  if (auto text = keychain_->error_text(error)) return *text;
  return fmt::format("error code {}", error.code);
}

std::optional<KeychainVault::Key> KeychainVault::vault_master_key(bool creation_allowed) {
  std::lock_guard lock(mutex_);
  if (key_) return key_;

  auto found = keychain_->read(vault_keychain_query());
  if (auto* error = std::get_if<secret::StoreError>(&found)) {
    // A key that cannot be read is never replaced: saved passwords may still open once it can.
    log::warn(kLogTarget, "[vault] 读钥匙串失败（{}），不使用保存的密码", describe(*error));
    return std::nullopt;
  }
  if (auto* data = std::get_if<std::vector<std::uint8_t>>(&found)) {
    if (data->size() == kKeyBytes) {
      Key key{};
      std::copy(data->begin(), data->end(), key.begin());
      OPENSSL_cleanse(data->data(), data->size());
      key_ = key;
      return key_;
    }
    log::warn(kLogTarget, "[vault] 钥匙串里的主密钥长度不对，忽略");
  }

  if (!creation_allowed) return std::nullopt;
  Key key{};
  if (!random_bytes(key)) return std::nullopt;

  std::optional<secret::StoreError> failure;
  auto added = keychain_->add(vault_keychain_query(), key);
  if (auto* error = std::get_if<secret::StoreError>(&added)) {
    failure = *error;
  } else if (std::holds_alternative<secret::Duplicate>(added)) {
    // Also replaces a key of the wrong length.
    auto updated = keychain_->update(vault_keychain_query(), key);
    if (auto* e = std::get_if<secret::StoreError>(&updated)) {
      failure = *e;
    } else if (std::holds_alternative<secret::NotFound>(updated)) {
      failure = secret::StoreError{kItemNotFoundCode, {}};
    }
  }
  if (failure) {
    OPENSSL_cleanse(key.data(), key.size());
    log::warn(kLogTarget, "[vault] 写钥匙串失败（{}），不保存密码", describe(*failure));
    return std::nullopt;
  }
  key_ = key;
  return key_;
}

std::optional<std::string> KeychainVault::seal_with(std::string_view prefix, std::string_view associated_data,
                                                    std::string_view plaintext) {
  if (prefix.empty()) return std::nullopt;
  auto key = vault_master_key(true);
  if (!key) return std::nullopt;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!random_bytes(nonce)) return std::nullopt;
  auto sealed = aes_gcm::seal(*key, nonce, bytes_of(associated_data), bytes_of(plaintext));
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return std::nullopt;

  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return std::string(prefix) + base64_encode(blob);
}

std::optional<std::string> KeychainVault::open_with(std::string_view prefix, std::string_view associated_data,
                                                    std::string_view sealed) {
  // The prefix is compared exactly: "KC:" is not "kc:".
  if (prefix.empty() || !sealed.starts_with(prefix)) return std::nullopt;
  const std::vector<std::uint8_t> blob = base64_decode_lenient(sealed.substr(prefix.size()));
  auto key = vault_master_key(false);
  if (!key) return std::nullopt;
  if (blob.size() < kNonceBytes + kTagBytes) return std::nullopt;

  const std::span<const std::uint8_t> all(blob);
  auto opened = aes_gcm::open(*key, all.first<kNonceBytes>(), bytes_of(associated_data),
                              all.subspan(kNonceBytes, blob.size() - kNonceBytes - kTagBytes),
                              all.last<kTagBytes>());
  OPENSSL_cleanse(key->data(), key->size());
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace molvex_core
