#pragma once
// Unlocking the system keyring that holds the vault's key, on the local user's request only: never
// on our own, never while a session runs (the keyring's dialog would show in the shared picture and
// take the remote user's keys), and a prompt still open when a session starts is closed.
#include <future>
#include <string_view>
#include <variant>

#include "core/core.hpp"

namespace molvex_core {

inline constexpr std::string_view kKeyringSessionRunning = "会话进行中无法解锁密钥环，请结束会话后再试";
inline constexpr std::string_view kKeyringRequestWaiting = "有连接请求正在处理，暂时无法解锁密钥环，请稍后再试";
inline constexpr std::string_view kKeyringRefused = "已取消解锁系统密钥环";
inline constexpr std::string_view kKeyringWithdrawn = "远程会话开始，已关闭系统密钥环窗口，请结束会话后再解锁";
// Nobody is verified yet when a request closes the prompt: only that someone asks.
inline constexpr std::string_view kKeyringWithdrawnForRequest = "有人请求连接本机，已关闭系统密钥环窗口，请稍后再解锁";
inline constexpr std::string_view kKeyringFailed = "无法解锁系统密钥环";

// Whether any session runs, a request or connection still being verified included.
bool any_session(const CoreState& state);
// Whether a session has begun: verified (and allowed) either way, not only asked for.
bool session_begun(const CoreState& state);

enum class UnlockRefusal { session_running, request_waiting, cannot_ask };
// Under the lock: the answer of our open prompt, opening one when none is open. The answer is set
// after the core has taken in what the prompt changed (the fixed password opens again).
std::variant<std::shared_future<UnlockOutcome>, UnlockRefusal> keyring_unlock_begin(const Core& core, CoreState& state);

// Under the lock, when a session starts (a connection request to this device: `request`): our
// prompt, if open, is closed.
void keyring_prompt_withdraw(CoreState& state, PromptWithdrawal why = PromptWithdrawal::session);

// The app state's "keyringUnlock": "prompting" while our prompt is open; for a locked keyring
// "offer" when no session runs, "busy" while one has begun, "request" while only requests wait
// (a connection being verified or waiting for the local user's answer); "missing" when no keyring
// service answers at all (no unlock can help); null otherwise.
Json keyring_unlock_state(const CoreState& state);

// Under the lock, after the key could be loaded again: seals an old clear password, reopens the
// fixed password, drops saved passwords of a lost key; queues what changed.
void keyring_state_refresh(CoreState& state);

// Under the lock, now and then (with the presence tick): while the fixed password stays closed, the
// key is looked for again (asking nothing), so that a keyring unlocked elsewhere is noticed.
void keyring_watch_look(CoreInner& core, CoreState& state);

// "app_unlock_keyring": {ok} once the keyring is open, else {ok false, error}. Waits for the prompt.
Json cmd_unlock_keyring(const Core& core);

}  // namespace molvex_core
