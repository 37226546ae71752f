#pragma once
// The core's view of the saved-password vault. The shell hands the core one implementation at start-up
// (KeychainVault); until then the store holds NoSecretStore.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace molvex_core {

// Sealed saved device passwords begin with this; their associated data is the device ID.
inline constexpr std::string_view kSavedPasswordPrefix = "kc:";

// Why a sealed text did not open. Only `unreadable` says the text itself is bad (wrong key, changed
// bytes, another form): a key that is unavailable (store locked, not answering) or missing may yet
// come back, so what it sealed must be kept.
enum class OpenFailure { key_unavailable, key_missing, unreadable };
using OpenResult = std::variant<std::string, OpenFailure>;

// What the last look at the system keyring found: open, locked (or not made yet: only its user can
// change that, through a prompt), failing, or no keyring service at all (only installing one helps).
// Unknown before the first look.
enum class KeyringState { unknown, usable, locked, unavailable, missing };
// How a prompt asking the user to unlock (or make) the keyring ended: unlocked, refused by the user,
// withdrawn by us, or the store failed.
enum class UnlockOutcome { unlocked, refused, withdrawn, failed };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Whether sealing is possible at all.
  virtual bool available() const = 0;

  // The general pair. `prefix` (not empty) names what a sealed text holds and must match on opening;
  // `associated_data` binds the text to its owner without being stored in it. The prefix itself is not
  // authenticated, so two kinds of secret sealed under one key must differ in their associated data.
  // Every failure gives nothing.
  virtual std::optional<std::string> seal_with(std::string_view prefix, std::string_view associated_data,
                                               std::string_view plaintext) = 0;
  virtual OpenResult open_checked(std::string_view prefix, std::string_view associated_data,
                                  std::string_view sealed) = 0;
  std::optional<std::string> open_with(std::string_view prefix, std::string_view associated_data,
                                       std::string_view sealed) {
    auto result = open_checked(prefix, associated_data, sealed);
    if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
    return std::nullopt;
  }

  // The keyring as the last key load found it; never waits. Key loads never ask the user anything:
  // only ask_to_unlock does.
  virtual KeyringState keyring_state() const { return KeyringState::unavailable; }

  // Shows the keyring's own prompt to unlock it (or make one) on a thread of its own, and reports how
  // it ended through `done` from there, never inside this call. False, and `done` never runs, while
  // an earlier prompt is still open or when this store cannot ask.
  virtual bool ask_to_unlock(std::function<void(UnlockOutcome)> done) {
    (void)done;
    return false;
  }
  // Closes the open prompt, if any, without waiting: a dialog must never stay up into a session,
  // where it would show in the shared picture and take a remote user's keys. Its `done` reports the end.
  virtual void withdraw_unlock() {}

  // Starts loading the key off the calling thread; `done` runs (on any thread) once the load has
  // ended either way. `create` allows a missing key to be made. The inert store is done at once.
  virtual void warm_up(bool create, std::function<void()> done) {
    (void)create;
    done();
  }

  // True once after a new key was made where the old one had vanished (no item, or one of the wrong
  // size): nothing sealed before then can open again. Asking clears it.
  virtual bool take_key_renewed() { return false; }

  // A remembered device password, bound to that device's nine-digit ID.
  std::optional<std::string> seal(std::string_view device_id, std::string_view password) {
    return seal_with(kSavedPasswordPrefix, device_id, password);
  }
  std::optional<std::string> open(std::string_view device_id, std::string_view sealed) {
    return open_with(kSavedPasswordPrefix, device_id, sealed);
  }
  OpenResult open_saved(std::string_view device_id, std::string_view sealed) {
    return open_checked(kSavedPasswordPrefix, device_id, sealed);
  }
};

// The inert store: nothing can be sealed or opened.
class NoSecretStore final : public SecretStore {
 public:
  bool available() const override { return false; }
  std::optional<std::string> seal_with(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  OpenResult open_checked(std::string_view, std::string_view, std::string_view) override {
    return OpenFailure::key_unavailable;
  }
};

}  // namespace molvex_core
