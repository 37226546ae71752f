#pragma once
// The stored form of the host's fixed password. New passwords are sealed through the saved-password
// vault under their own associated data; the older "plain:" + base64 form is still read and is sealed
// at the next save. Without a usable secret store the old form is kept, with a warning.
#include <string>
#include <string_view>

#include "core/config_store.hpp"

namespace molvex_core {

inline constexpr std::string_view kPlainPasswordPrefix = "plain:";
inline constexpr std::string_view kSealedPasswordPrefix = "kcfp:";
// Distinct from every device ID, the associated data of saved device passwords.
inline constexpr std::string_view kFixedPasswordAad = "molvex:fixed-password";

// The form to store for a new password; empty for the empty password.
std::string fixed_password_stored_form(Store& store, std::string_view password);
// The password in clear; empty when none is stored or it cannot be read.
std::string fixed_password_plain(const Store& store);
// Whether a usable form is stored. A sealed form counts without opening it, so that building the
// app state never waits on the secret store.
bool has_fixed_password(const Store& store);
// Seals a "plain:" value when a secret store is available; called before every save.
void fixed_password_upgrade(Store& store);

// "plain:" + base64 decoded; empty for any other form or bad UTF-8.
std::string vault_decode_plain(std::string_view stored);

}  // namespace molvex_core
