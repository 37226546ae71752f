#pragma once
// The saved-password vault: texts sealed with AES-256-GCM under a 32-byte master key that lives in the
// system's secret store (item: the vault's service name, account "master-key"). The key is read or
// created on first use and cached for the life of the process.
//
// Sealed text: prefix + base64(nonce[12] ‖ ciphertext ‖ tag[16]); the associated data is not stored.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret_store.hpp"
#include "platform/secret/secret_store.hpp"

namespace molvex_core {

// The service name under which this program keeps its master key.
inline constexpr std::string_view kVaultServiceName = "Molvex远程 Corvin 保存的设备密码";
inline constexpr std::string_view kVaultAccount = "master-key";

class KeychainVault final : public SecretStore {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;
  using Key = std::array<std::uint8_t, kKeyBytes>;

  KeychainVault(std::string service_name, std::shared_ptr<molvex_platform::secret::SecretStore> keychain);
  ~KeychainVault() override;
  KeychainVault(const KeychainVault&) = delete;
  KeychainVault& operator=(const KeychainVault&) = delete;

  bool available() const override { return true; }
  std::optional<std::string> seal_with(std::string_view prefix, std::string_view associated_data,
                                       std::string_view plaintext) override;
  std::optional<std::string> open_with(std::string_view prefix, std::string_view associated_data,
                                       std::string_view sealed) override;

 private:
  // The master key, read from the secret store or (when allowed) created there. Holds mutex_
  // throughout, so the store is never raced by this process.
  std::optional<Key> vault_master_key(bool creation_allowed);
  molvex_platform::secret::ItemName vault_keychain_query() const;
  std::string describe(const molvex_platform::secret::StoreError& error) const;

  const std::string service_name_;
  const std::shared_ptr<molvex_platform::secret::SecretStore> keychain_;
  std::mutex mutex_;
  std::optional<Key> key_;  // guarded by mutex_
};

}  // namespace molvex_core
