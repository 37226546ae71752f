#pragma once
// config.json on disk: load with validation, atomic private save, and the device-list operations.
// Every operation runs under the core's lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/config.hpp"
#include "core/secret_store.hpp"

namespace molvex_core {

// File operations the save goes through; tests replace rename and sleep to drive the retries.
struct StoreFs {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
StoreFs real_store_fs();

struct Store {
  std::filesystem::path data_dir;
  std::filesystem::path config_path;
  Config config;
  std::shared_ptr<SecretStore> secret_store = std::make_shared<NoSecretStore>();
  bool fixed_password_needs_reset = false;
  // A sealed fixed password is stored but its key cannot be had now (keyring locked or not answering).
  bool fixed_password_unavailable = false;
  bool plain_password_warned = false;  // the clear-form warning is logged once per process
  bool fixed_password_warned = false;  // likewise the warning for a sealed one that did not open
  // A config.json we could not read or parse and could not move aside: never overwrite it.
  bool save_blocked = false;
  StoreFs fs = real_store_fs();
};

// Failure text of a save, nothing on success.
using SaveError = std::optional<std::string>;

Store store_load(const std::filesystem::path& data_dir, StoreFs fs = real_store_fs());
SaveError store_save_config(Store& store);
// Creates or truncates with mode 0600, writes everything, flushes to disk.
std::error_code store_write_private_file(const std::filesystem::path& path, std::string_view bytes);

Device* store_find_device(Store& store, std::string_view id);
void store_remember_device(Store& store, std::string_view id, std::string_view name,
                           std::string_view platform, double now_ms);
bool store_clear_device_password(Store& store, std::string_view id);
// The device's saved password in clear. One whose text does not open under the key is cleared (and
// saved); while the key itself cannot be had, the text is kept and nothing is returned.
std::optional<std::string> store_drop_undecryptable_password(Store& store, std::string_view id);
// Once the vault has made a new key in place of a vanished one, clears (and saves) every saved device
// password that no longer opens; true when any was cleared, so the device list is worth publishing again.
bool store_drop_passwords_of_lost_key(Store& store);

}  // namespace molvex_core
