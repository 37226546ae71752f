/*
 * Implements the host settings commands against CoreState. Each checks its JSON argument, changes
 * state.store.config and turns a failed config save into answer text. Turning remote control off
 * also ends every incoming session: pending requests are refused and active sessions are closed.
 * The fixed password has two forms. The CoreState form seals and stores at once and never prompts.
 * The Core form runs that same step under the lock, and only when sealing failed on a locked
 * keyring with no session running does it start an unlock, wait outside the lock and, after an
 * unlock, try once more.
 */
#include "core/settings_ops.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/keyring_unlock.hpp"
#include "core/sessions.hpp"
#include "core/auth/random.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kSettingsOpsLog = "molvex_core::store";

// An empty SaveError means the save succeeded and maps to no error; any other error has its text
// wrapped in the shown message.
CmdError save_error_text(const SaveError& error) {
  if (!error) return std::nullopt;
  return fmt::format("保存配置失败：{}", *error);
}

}  // namespace

// A present value passes through; an absent one becomes kArgError, so the caller answers with the
// argument error.
std::variant<bool, std::string> bool_or_arg_error(const std::optional<bool>& value) {
  if (value) return *value;
  return std::string(kArgError);
}

CmdError app_set_verify_mode(CoreState& state, const Json& value) {
  if (!value.is_string()) return kArgError;
  const auto& mode = value.get_ref<const std::string&>();
  // Only these three modes are accepted; any other string, the empty one included, leaves the
  // config untouched and nothing is saved.
  if (mode != "temp" && mode != "fixed" && mode != "both") return kArgError;
  state.store.config.verify_mode = mode;
  return save_error_text(store_save_config(state.store));
}

CmdError app_set_allow_remote(CoreState& state, const Json& value) {
  if (!value.is_boolean()) return kArgError;
  const bool allow = value.get<bool>();
  state.store.config.allow_remote = allow;
  CmdError result = save_error_text(store_save_config(state.store));
  if (allow) return result;
  // The sessions end even when the save failed: the user asked for remote control to stop now.
  std::vector<std::pair<std::string, IncomingState>> snapshot;
  // The IDs and states are copied first because rejecting or closing ends sessions, which can
  // change state.incoming while it would be walked.
  for (const auto& s : state.incoming) snapshot.emplace_back(s.conn_id, s.state);
  for (const auto& [conn_id, st] : snapshot) {
    // A session that is not yet active gets an auth-result refusal with "disabled" followed by a
    // bye; an active one is closed with "host-disabled" and a bye to the peer.
    if (st != IncomingState::active) {
      session_send_auth_reject(state, conn_id, "disabled");
    } else {
      incoming_close(state, conn_id, "host-disabled", true);
    }
  }
  return result;
}

CmdError refresh_temp_code_cmd(CoreState& state) {
  state.store.config.temp_code = auth::gen_temp_code();
  return save_error_text(store_save_config(state.store));
}

Json app_set_fixed_password(CoreState& state, const Json& value) {
  auto fail = [](std::string_view error) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = error;
    return j;
  };
  if (!value.is_string()) return fail(kArgError);
  const auto& password = value.get_ref<const std::string&>();
  if (!password.empty()) {
    // Length is counted in UTF-16 units, then every byte must be printable ASCII (0x21–0x7E), so a
    // space or any non-ASCII byte is refused. For example, "abc12" has 5 units and is refused,
    // while "abcdef" passes both checks.
    const std::size_t units = utf16_length(password);
    if (units < 6 || units > 32) return fail("固定密码需为 6-32 位");
    for (unsigned char c : password) {
      if (c < 0x21 || c > 0x7E) return fail("固定密码只能包含字母、数字和英文符号");
    }
  }
  if (auto error = store_fixed_password(state.store, password)) {
    // Only locked: say why it cannot be unlocked now rather than "unavailable"; with no keyring
    // service at all, that one is needed.
    const KeyringState keyring = state.store.secret_store->keyring_state();
    if (keyring == KeyringState::missing && *error == kFixedPasswordNotSaved) return fail(kFixedPasswordNoKeyring);
    // A locked keyring while any session runs gets the session-running text; in every other case
    // the store's own error text is returned.
    return fail(keyring == KeyringState::locked && any_session(state) ? kFixedPasswordSessionRunning : *error);
  }
  Json ok = Json::object();
  ok["ok"] = true;
  return ok;
}

Json app_set_fixed_password(const Core& core, const Json& value) {
  std::shared_future<UnlockOutcome> answer;
  {
    CoreLock lock(core);
    Json now = app_set_fixed_password(*lock, value);
    // Only a password refused for want of the keyring is worth a prompt.
    const bool sealing_failed = now.value("error", std::string()) == kFixedPasswordNotSaved;
    // The immediate answer stands unless it failed as not-saved, the keyring is locked and no
    // session runs.
    if (!sealing_failed || lock->store.secret_store->keyring_state() != KeyringState::locked || any_session(*lock)) return now;
    auto begun = keyring_unlock_begin(core, *lock);
    if (std::holds_alternative<UnlockRefusal>(begun)) return now;
    answer = std::get<std::shared_future<UnlockOutcome>>(begun);
  }
  // The page says "请在系统密钥环窗口中完成操作…" meanwhile (the app state shows the prompt).
  const UnlockOutcome outcome = answer.get();
  std::string_view error = kFixedPasswordNotSaved;
  switch (outcome) {
    case UnlockOutcome::unlocked: {
      CoreLock lock(core);
      // After an unlock the whole check-and-store runs again under a fresh lock, and its answer is
      // returned as it is.
      return app_set_fixed_password(*lock, value);
    }
    case UnlockOutcome::refused: error = kFixedPasswordUnlockRefused; break;
    case UnlockOutcome::withdrawn: error = kFixedPasswordSessionRunning; break;
    case UnlockOutcome::failed: break;
  }
  return Json{{"ok", false}, {"error", error}};
}

CmdError store_fixed_password(Store& store, std::string_view password) {
  auto stored = fixed_password_stored_form(store, password);
  // If no sealed form can be made, nothing in the config or the flags changes.
  if (!stored) {
    log::warn(kSettingsOpsLog, "[store] {}", kFixedPasswordNotSaved);
    return std::string(kFixedPasswordNotSaved);
  }
  store.config.fixed_password = std::move(*stored);
  // The three flags are cleared once sealing succeeded, even if the config save that follows
  // fails.
  store.fixed_password_needs_reset = false;
  store.fixed_password_unavailable = false;
  store.fixed_password_warned = false;
  return save_error_text(store_save_config(store));
}

}  // namespace molvex_core
