#pragma once
// The saved-password vault: AES-256-GCM sealing with one 32-byte master key kept in the system's
// secret store (item: the vault's service name, account "master-key"). The key is read or
// created on first use and cached for the life of the process.
//
// The keychain calls run on short-lived loader threads: the Secret Service may wait on an unlock
// prompt, and the core calls the vault under its lock. A caller waits for a load at most
// `wait_limit`; a load that answers later still fills the cache for the next caller. A load never
// asks the user: one that would (a locked or missing keyring) fails at once, and only
// ask_to_unlock shows the keyring's prompt, on a thread of its own that withdraw_unlock can stop.
//
// Sealed text: prefix + base64(nonce[12] ‖ ciphertext ‖ tag[16]); the associated data is not stored.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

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
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{2000};

  // Why no key came back: the keychain failed or did not answer in time, it would have to ask the
  // user first, or it holds no usable key.
  enum class KeyFailure { unavailable, needs_user, missing };
  using KeyResult = std::variant<Key, KeyFailure>;

  KeychainVault(std::string service_name, std::shared_ptr<molvex_platform::secret::SecretStore> keychain,
                std::chrono::milliseconds wait_limit = kDefaultWaitLimit);
  ~KeychainVault() override;
  KeychainVault(const KeychainVault&) = delete;
  KeychainVault& operator=(const KeychainVault&) = delete;

  bool available() const override { return true; }
  std::optional<std::string> seal_with(std::string_view prefix, std::string_view associated_data,
                                       std::string_view plaintext) override;
  OpenResult open_checked(std::string_view prefix, std::string_view associated_data,
                          std::string_view sealed) override;
  void warm_up(bool create, std::function<void()> done) override;
  bool take_key_renewed() override { return key_renewed_->exchange(false); }
  KeyringState keyring_state() const override { return keyring_state_->load(); }
  bool ask_to_unlock(std::function<void(UnlockOutcome)> done) override;
  void withdraw_unlock() override;

 private:
  // The master key, read from the secret store or (when allowed) created there, waiting for the
  // loader at most wait_limit_.
  KeyResult vault_master_key(bool creation_allowed);
  // The running or finished load to wait on; starts one when none fits. Called with mutex_ held.
  std::shared_future<KeyResult> load_locked(bool creation_allowed);

  const std::string service_name_;
  const std::shared_ptr<molvex_platform::secret::SecretStore> keychain_;
  const std::chrono::milliseconds wait_limit_;
  // Serialises the loader threads' keychain calls; shared with them, as they may outlive the vault.
  const std::shared_ptr<std::mutex> keychain_mutex_ = std::make_shared<std::mutex>();
  // Set by a loader thread that replaced a vanished key; shared for the same reason.
  const std::shared_ptr<std::atomic<bool>> key_renewed_ = std::make_shared<std::atomic<bool>>(false);
  // Set by the loader threads and the prompt thread.
  const std::shared_ptr<std::atomic<KeyringState>> keyring_state_ =
      std::make_shared<std::atomic<KeyringState>>(KeyringState::unknown);
  std::mutex mutex_;
  std::optional<Key> key_;                   // guarded by mutex_
  std::shared_future<KeyResult> pending_;    // guarded by mutex_: the last load started
  bool pending_creates_ = false;             // guarded by mutex_
  // The open prompt's stop switch, none when no prompt is open; and the prompt threads, each joined
  // once it has reported its end (or in the destructor).
  struct PromptThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> reported;
  };
  std::shared_ptr<molvex_platform::secret::PromptCancel> prompt_;  // guarded by mutex_
  std::vector<PromptThread> prompt_threads_;                        // guarded by mutex_
};

}  // namespace molvex_core
