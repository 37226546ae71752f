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

  // Whether the next key loads may ask the user (unlock or create a keyring: a dialog on this
  // desktop). Off unless the local user is acting with no session running: a dialog must never turn up
  // in a shared picture or take the keyboard from a remote user.
  virtual void allow_prompts(bool allowed) { (void)allowed; }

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

// Lets the store ask the user for as long as it lives (a local action with no session running).
class SecretPromptScope {
 public:
  SecretPromptScope(SecretStore& store, bool allowed) : store_(store), allowed_(allowed) {
    if (allowed_) store_.allow_prompts(true);
  }
  ~SecretPromptScope() {
    if (allowed_) store_.allow_prompts(false);
  }
  SecretPromptScope(const SecretPromptScope&) = delete;
  SecretPromptScope& operator=(const SecretPromptScope&) = delete;

 private:
  SecretStore& store_;
  bool allowed_;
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
