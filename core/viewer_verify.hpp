#pragma once
// The viewer half of the verification: answering the host's challenge with the typed code or, once
// per start, the saved fixed password; checking the host's confirmation tag; remembering the
// password when asked. Everything runs under the core's lock; the caller flushes.
#include <optional>
#include <string>
#include <string_view>

#include "core/core_state.hpp"

namespace molvex_core {

inline constexpr std::size_t kMaxCodeUnits = 64;

// The viewer branch of the signal loop for "challenge" and "auth-result".
void session_handle_challenge(CoreState& state, std::size_t index, const Json& data);
void session_handle_auth_result(CoreState& state, std::size_t index, const Json& data);
// The code typed in the viewer window with that label.
void session_submit_code(CoreState& state, std::string_view label, std::string_view code, bool remember);
// Builds and sends "auth" for the stored challenge; a saved password answers only "fixed".
void session_answer_challenge(CoreState& state, std::size_t index, std::string_view secret, bool saved);
// After a positive result: seal and store the typed password, or forget the saved one. Answers
// whether a password that was to be remembered got stored (none when there was nothing to store);
// the page sees it as pwSaved, and a failure as pwSaveFailed. The seal never makes the keyring ask
// the user, as a session is running.
std::optional<bool> session_save_peer_password(CoreState& state, std::size_t index, std::string_view via,
                                               const std::optional<std::string>& matched);

}  // namespace molvex_core
