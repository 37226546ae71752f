#pragma once
// The system's secret store as the vault sees it: one item named by (service, account) holding a few
// raw bytes, read, added or replaced. On Linux the Secret Service (libsecret) serves it; tests use the
// in-memory store of platform_secret_testing. Failures come back as values, never as exceptions.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace molvex_platform::secret {

struct ItemName {
  std::string service;
  std::string account;
};

// A failure of the backend: its own code and, when it gave one, its own message.
struct StoreError {
  int code = 0;
  std::string message;
};

struct NotFound {};
struct Duplicate {};  // add() found an item of that name already
struct Done {};

using ReadResult = std::variant<std::vector<std::uint8_t>, NotFound, StoreError>;
using AddResult = std::variant<Done, Duplicate, StoreError>;
using UpdateResult = std::variant<Done, NotFound, StoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes, or NotFound when no item has that name.
  virtual ReadResult read(const ItemName& item) = 0;
  // Creates the item; an existing item is left alone and reported as Duplicate.
  virtual AddResult add(const ItemName& item, std::span<const std::uint8_t> data) = 0;
  // Replaces the bytes of an existing item.
  virtual UpdateResult update(const ItemName& item, std::span<const std::uint8_t> data) = 0;
  // The backend's description of an error, or none when it has no text for it.
  virtual std::optional<std::string> error_text(const StoreError& error) const = 0;
  // Whether the item can be read (and, with `create`, made when missing) without asking the user
  // anything, as unlocking or creating a keyring shows a dialog; the reason when it cannot. Asks
  // nothing itself.
  virtual std::optional<StoreError> needs_user(const ItemName& item, bool create) {
    (void)item;
    (void)create;
    return std::nullopt;
  }
};

// The session's Secret Service (libsecret, default collection); defined in libsecret_store.cpp.
// Creating it contacts nothing: the first operation connects, and a missing service is an error value.
std::shared_ptr<SecretStore> make_system_secret_store();

}  // namespace molvex_platform::secret
