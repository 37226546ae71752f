#pragma once
// The system's secret store as the vault sees it: one item named by (service, account) holding a few
// raw bytes, read, added or replaced. On Linux the Secret Service (libsecret) serves it; tests use the
// in-memory store of platform_secret_testing. Failures come back as values, never as exceptions.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// A failure of the backend: its own code and, when it gave one, its own message. `no_service`: no
// secret store answers at all (none installed or running), which only installing one changes.
struct StoreError {
  int code = 0;
  std::string message;
  bool no_service = false;
};

// A request to close a prompt, made from any thread. The hook set by whoever shows the prompt runs
// once: at cancel(), or at once when set after it.
class PromptCancel {
 public:
  void cancel();
  bool cancelled() const;
  void on_cancel(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> hook_;
};

// How a prompt ended: the keyring is now open (or was made), the user closed the prompt, or we
// closed it through PromptCancel.
enum class PromptEnd { done, refused, withdrawn };

struct NotFound {};
struct Duplicate {};  // add() found an item of that name already
struct Done {};

using ReadResult = std::variant<std::vector<std::uint8_t>, NotFound, StoreError>;
using AddResult = std::variant<Done, Duplicate, StoreError>;
using UpdateResult = std::variant<Done, NotFound, StoreError>;
using PromptResult = std::variant<PromptEnd, StoreError>;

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
  // Asks the user to unlock the keyring holding the item (with `create`, to make the default keyring
  // when there is none) and waits for the answer; `cancel` closes the prompt. Only ever called on a
  // thread that may wait that long.
  virtual PromptResult ask_user(const ItemName& item, bool create, PromptCancel& cancel) {
    (void)item;
    (void)create;
    (void)cancel;
    return PromptEnd::done;
  }
};

// The session's Secret Service (libsecret, default collection); defined in libsecret_store.cpp.
// Creating it contacts nothing: the first operation connects, and a missing service is an error value.
std::shared_ptr<SecretStore> make_system_secret_store();

}  // namespace molvex_platform::secret
