#pragma once
// The stored form of the host's fixed password. New passwords are sealed through the saved-password
// vault under their own associated data and are never stored any other way. The older "plain:" +
// base64 form is still read and is sealed at the next save; without a usable secret store such an old
// value is kept as it is, with a warning.
#include <optional>
#include <string>
#include <string_view>

#include "core/config_store.hpp"

namespace molvex_core {

inline constexpr std::string_view kPlainPasswordPrefix = "plain:";
inline constexpr std::string_view kSealedPasswordPrefix = "kcfp:";
// Distinct from every device ID, the associated data of saved device passwords.
inline constexpr std::string_view kFixedPasswordAad = "molvex:fixed-password";

// Said when a new password cannot be sealed: it is then not stored at all.
inline constexpr std::string_view kFixedPasswordNotSaved = "系统密钥环不可用，固定密码未保存";
// No keyring service answers at all: only installing one helps.
inline constexpr std::string_view kFixedPasswordNoKeyring =
    "未找到系统密钥环服务，固定密码需要它（例如 gnome-keyring），固定密码未保存";
// Said instead when the keyring is only locked, but a session runs: its dialog must not show now.
inline constexpr std::string_view kFixedPasswordSessionRunning = "会话进行中无法解锁密钥环，请结束会话后再设置";
inline constexpr std::string_view kFixedPasswordUnlockRefused = "已取消解锁系统密钥环，固定密码未保存";

// The form to store for a new password: empty for the empty password, none when it cannot be sealed.
std::optional<std::string> fixed_password_stored_form(Store& store, std::string_view password);
// The password in clear; empty when none is stored or it cannot be read.
std::string fixed_password_plain(const Store& store);
// As fixed_password_plain, and a sealed form that does not open is reported: a WARN once, and
// `fixed_password_unavailable` while its key cannot be had now, or `fixed_password_needs_reset` when
// its key is gone or its text is bad. True when either flag changed (the app state shows both).
bool fixed_password_open(Store& store, std::string& plain);
// Whether a usable form is stored. A sealed form counts without opening it, so that building the
// app state never waits on the secret store; one found unopenable no longer counts.
bool has_fixed_password(const Store& store);
// Seals a "plain:" value when a secret store is available; called before every save.
void fixed_password_upgrade(Store& store);
// Once the real secret store is installed and its key loaded: seals a "plain:" value (and saves), or
// warns once that it stays in the clear; checks that a sealed value still opens. True when the
// published state changed.
bool fixed_password_after_store_ready(Store& store);

// "plain:" + base64 decoded; empty for any other form or bad UTF-8.
std::string vault_decode_plain(std::string_view stored);

}  // namespace molvex_core
