#include "core/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <thread>
#include <variant>
#include <vector>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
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

std::string describe(const secret::SecretStore& keychain, const secret::StoreError& error) {
  if (auto text = keychain.error_text(error)) return *text;
  return fmt::format("error code {}", error.code);
}

// One load of the master key, on a loader thread.
// `renewed` is set when a new key took the place of a vanished one.
// `before`: what the last look found; a locked or missing keyring found again was said then.
// `no_service` is set when no keyring service answered at all.
KeychainVault::KeyResult load_key(secret::SecretStore& keychain, const secret::ItemName& query,
                                  bool creation_allowed, KeyringState before, bool& renewed, bool& no_service) {
  using KeyFailure = KeychainVault::KeyFailure;
  auto reason = keychain.needs_user(query, creation_allowed);
  if (reason && reason->no_service) {
    // Not a keyring to unlock: no prompt could help, and reading would fail the same way.
    if (before != KeyringState::missing)
      log::warn(kLogTarget, "[vault] 未找到系统密钥环服务（{}），不使用保存的密码", describe(keychain, *reason));
    no_service = true;
    return KeyFailure::unavailable;
  }
  if (reason) {
    if (before != KeyringState::locked)
      log::warn(kLogTarget, "[vault] 系统密钥环需要解锁或新建（{}），不弹出询问", describe(keychain, *reason));
    return KeyFailure::needs_user;
  }
  auto found = keychain.read(query);
  if (auto* error = std::get_if<secret::StoreError>(&found)) {
    no_service = error->no_service;
    // A key that cannot be read is never replaced: saved passwords may still open once it can.
    log::warn(kLogTarget, "[vault] 读钥匙串失败（{}），不使用保存的密码", describe(keychain, *error));
    return KeyFailure::unavailable;
  }
  if (auto* data = std::get_if<std::vector<std::uint8_t>>(&found)) {
    if (data->size() == KeychainVault::kKeyBytes) {
      KeychainVault::Key key{};
      std::copy(data->begin(), data->end(), key.begin());
      OPENSSL_cleanse(data->data(), data->size());
      return key;
    }
    log::warn(kLogTarget, "[vault] 钥匙串里的主密钥长度不对，忽略");
  }

  if (!creation_allowed) return KeyFailure::missing;
  KeychainVault::Key key{};
  if (!random_bytes(key)) return KeyFailure::unavailable;

  std::optional<secret::StoreError> failure;
  auto added = keychain.add(query, key);
  if (auto* error = std::get_if<secret::StoreError>(&added)) {
    failure = *error;
  } else if (std::holds_alternative<secret::Duplicate>(added)) {
    // Also replaces a key of the wrong length.
    auto updated = keychain.update(query, key);
    if (auto* e = std::get_if<secret::StoreError>(&updated)) {
      failure = *e;
    } else if (std::holds_alternative<secret::NotFound>(updated)) {
      failure = secret::StoreError{kItemNotFoundCode, {}};
    }
  }
  if (failure) {
    OPENSSL_cleanse(key.data(), key.size());
    log::warn(kLogTarget, "[vault] 写钥匙串失败（{}），不保存密码", describe(keychain, *failure));
    return KeyFailure::unavailable;
  }
  renewed = true;
  return key;
}

KeyringState state_after(const KeychainVault::KeyResult& result) {
  using KeyFailure = KeychainVault::KeyFailure;
  if (const auto* failure = std::get_if<KeyFailure>(&result)) {
    if (*failure == KeyFailure::needs_user) return KeyringState::locked;
    if (*failure == KeyFailure::unavailable) return KeyringState::unavailable;
  }
  return KeyringState::usable;  // a key, or an answer that there is none
}

UnlockOutcome outcome_of(const secret::PromptResult& result) {
  if (const auto* end = std::get_if<secret::PromptEnd>(&result)) {
    switch (*end) {
      case secret::PromptEnd::done: return UnlockOutcome::unlocked;
      case secret::PromptEnd::refused: return UnlockOutcome::refused;
      case secret::PromptEnd::withdrawn: return UnlockOutcome::withdrawn;
    }
  }
  return UnlockOutcome::failed;
}

}  // namespace

KeychainVault::KeychainVault(std::string service_name, std::shared_ptr<secret::SecretStore> keychain,
                             std::chrono::milliseconds wait_limit)
    : service_name_(std::move(service_name)), keychain_(std::move(keychain)), wait_limit_(wait_limit) {}

KeychainVault::~KeychainVault() {
  std::vector<PromptThread> threads;
  {
    std::lock_guard lock(mutex_);
    if (prompt_) prompt_->cancel();
    threads = std::move(prompt_threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go of the vault from the prompt's own report.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::shared_future<KeychainVault::KeyResult> KeychainVault::load_locked(bool creation_allowed) {
  if (pending_.valid()) {
    const bool ready = pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // A running load serves when it may create whatever this caller may; a finished one only when it
    // found a key (a failed attempt is retried, as the store may have come back).
    if (!ready && (pending_creates_ || !creation_allowed)) return pending_;
    if (ready && std::holds_alternative<Key>(pending_.get())) return pending_;
  }
  auto promise = std::make_shared<std::promise<KeyResult>>();
  pending_ = promise->get_future().share();
  pending_creates_ = creation_allowed;
  std::thread([keychain = keychain_, serial = keychain_mutex_, renewed_flag = key_renewed_, keyring = keyring_state_,
               creation_allowed, promise, query = secret::ItemName{service_name_, std::string(kVaultAccount)}] {
    set_thread_name("vault-keychain");
    std::lock_guard lock(*serial);
    bool renewed = false, no_service = false;
    KeyResult result = load_key(*keychain, query, creation_allowed, keyring->load(), renewed, no_service);
    keyring->store(no_service ? KeyringState::missing : state_after(result));
    // Before the key is handed out, so that every text sealed under it comes after the flag.
    if (renewed) renewed_flag->store(true);
    // This thread is detached: free OpenSSL's per-thread state now, before anyone can see the result
    // and end the process while the thread is still on its way out.
    OPENSSL_thread_stop();
    promise->set_value(std::move(result));
  }).detach();
  return pending_;
}

KeychainVault::KeyResult KeychainVault::vault_master_key(bool creation_allowed) {
  std::shared_future<KeyResult> load;
  {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    load = load_locked(creation_allowed);
  }
  if (load.wait_for(wait_limit_) != std::future_status::ready) {
    log::warn(kLogTarget, "[vault] 钥匙串没有及时响应，本次不使用保存的密码");
    return KeyFailure::unavailable;
  }
  const KeyResult& result = load.get();
  if (const Key* key = std::get_if<Key>(&result)) {
    std::lock_guard lock(mutex_);
    key_ = *key;
    pending_ = {};
  }
  return result;
}

bool KeychainVault::ask_to_unlock(std::function<void(UnlockOutcome)> done) {
  std::lock_guard lock(mutex_);
  if (prompt_) return false;
  // Threads that have reported are on their way out: joining them waits for nothing.
  std::erase_if(prompt_threads_, [](PromptThread& t) {
    if (!t.reported->load()) return false;
    t.thread.join();
    return true;
  });
  prompt_ = std::make_shared<secret::PromptCancel>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, keychain = keychain_, keyring = keyring_state_, cancel = prompt_, reported,
                      done = std::move(done), query = secret::ItemName{service_name_, std::string(kVaultAccount)}] {
    set_thread_name("vault-prompt");
    // The prompt may make the default keyring, which a new key needs.
    const secret::PromptResult result = keychain->ask_user(query, true, *cancel);
    const UnlockOutcome outcome = outcome_of(result);
    if (const auto* error = std::get_if<secret::StoreError>(&result)) {
      log::warn(kLogTarget, "[vault] 无法解锁系统密钥环（{}）", describe(*keychain, *error));
      keyring->store(error->no_service ? KeyringState::missing : KeyringState::unavailable);
    } else if (outcome == UnlockOutcome::unlocked) {
      keyring->store(KeyringState::usable);
    }
    {
      std::lock_guard lock(mutex_);
      prompt_.reset();
    }
    done(outcome);
    reported->store(true);
  });
  prompt_threads_.push_back({std::move(thread), std::move(reported)});
  return true;
}

void KeychainVault::withdraw_unlock() {
  std::lock_guard lock(mutex_);
  if (prompt_) prompt_->cancel();
}

void KeychainVault::warm_up(bool create, std::function<void()> done) {
  std::shared_future<KeyResult> load;
  {
    std::lock_guard lock(mutex_);
    if (!key_) load = load_locked(create);
  }
  if (!load.valid()) {
    done();
    return;
  }
  std::thread([load, done = std::move(done)] {
    set_thread_name("vault-warm-up");
    load.wait();
    done();
  }).detach();
}

std::optional<std::string> KeychainVault::seal_with(std::string_view prefix, std::string_view associated_data,
                                                    std::string_view plaintext) {
  if (prefix.empty()) return std::nullopt;
  auto result = vault_master_key(true);
  Key* key = std::get_if<Key>(&result);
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

OpenResult KeychainVault::open_checked(std::string_view prefix, std::string_view associated_data,
                                       std::string_view sealed) {
  // The prefix is compared exactly: "KC:" is not "kc:".
  if (prefix.empty() || !sealed.starts_with(prefix)) return OpenFailure::unreadable;
  const std::vector<std::uint8_t> blob = base64_decode_lenient(sealed.substr(prefix.size()));
  auto result = vault_master_key(false);
  if (const auto* failure = std::get_if<KeyFailure>(&result)) {
    return *failure == KeyFailure::missing ? OpenFailure::key_missing : OpenFailure::key_unavailable;
  }
  Key* key = &std::get<Key>(result);
  if (blob.size() < kNonceBytes + kTagBytes) {
    OPENSSL_cleanse(key->data(), key->size());
    return OpenFailure::unreadable;
  }

  const std::span<const std::uint8_t> all(blob);
  auto opened = aes_gcm::open(*key, all.first<kNonceBytes>(), bytes_of(associated_data),
                              all.subspan(kNonceBytes, blob.size() - kNonceBytes - kTagBytes),
                              all.last<kTagBytes>());
  OPENSSL_cleanse(key->data(), key->size());
  if (!opened) return OpenFailure::unreadable;
  std::string text(opened->begin(), opened->end());
  if (!is_valid_utf8(text)) return OpenFailure::unreadable;
  return text;
}

}  // namespace molvex_core
