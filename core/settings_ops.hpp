#pragma once
// The host settings behind the main window and the tray: remote control on or off, verify mode,
// temporary code and fixed password. Each runs under the core's lock; the caller flushes, unlocks
// and requests a state publish.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/core.hpp"
#include "core/core_state.hpp"
#include "core/fixed_password.hpp"

namespace molvex_core {

inline constexpr const char* kArgError = "参数错误";

// Nothing on success, else the text the command answers with.
using CmdError = std::optional<std::string>;

std::variant<bool, std::string> bool_or_arg_error(const std::optional<bool>& value);
CmdError app_set_verify_mode(CoreState& state, const Json& value);
// Turning remote control off ends every incoming session.
CmdError app_set_allow_remote(CoreState& state, const Json& value);
CmdError refresh_temp_code_cmd(CoreState& state);
// {"ok":true} or {"ok":false,"error":…}. Never asks the user: a password that needs the keyring
// unlocked first is refused (see the Core form below).
Json app_set_fixed_password(CoreState& state, const Json& value);
// The whole command: when sealing needs the keyring unlocked and no session runs, shows the
// keyring's prompt, waits for its answer (so the calling thread must be one that may wait) and then
// stores the password.
Json app_set_fixed_password(const Core& core, const Json& value);
// Seals and saves a new fixed password (the empty one clears it). Fails with the text to show when
// the secret store cannot seal it (nothing is stored then) or config.json cannot be saved.
CmdError store_fixed_password(Store& store, std::string_view password);

}  // namespace molvex_core
