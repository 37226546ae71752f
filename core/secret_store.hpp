#pragma once
// The core's view of the saved-password vault. The shell hands the core one implementation at start-up
// (KeychainVault); until then the store holds NoSecretStore.
#include <optional>
#include <string>
#include <string_view>

namespace molvex_core {

// Sealed saved device passwords begin with this; their associated data is the device ID.
inline constexpr std::string_view kSavedPasswordPrefix = "kc:";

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
  virtual std::optional<std::string> open_with(std::string_view prefix, std::string_view associated_data,
                                               std::string_view sealed) = 0;

  // A remembered device password, bound to that device's nine-digit ID.
  std::optional<std::string> seal(std::string_view device_id, std::string_view password) {
    return seal_with(kSavedPasswordPrefix, device_id, password);
  }
  std::optional<std::string> open(std::string_view device_id, std::string_view sealed) {
    return open_with(kSavedPasswordPrefix, device_id, sealed);
  }
};

// The inert store: nothing can be sealed or opened.
class NoSecretStore final : public SecretStore {
 public:
  bool available() const override { return false; }
  std::optional<std::string> seal_with(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> open_with(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

}  // namespace molvex_core
