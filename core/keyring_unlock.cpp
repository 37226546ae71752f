/*
 * Manages the core's single keyring prompt. keyring_unlock_begin opens one only while no session
 * or request exists, and records it in the state. The completion callback, run by the secret
 * store, takes the core lock, clears the prompt, refreshes the vault state when unlocked and then
 * fulfils the shared promise. cmd_unlock_keyring starts or joins the prompt under the lock and
 * waits on the future only after releasing it. keyring_prompt_withdraw records why and asks the
 * store to close the prompt, and keyring_unlock_state derives the page's view from the prompt, the
 * keyring and the sessions.
 */
#include "core/keyring_unlock.hpp"

#include "core/base/log.hpp"
#include "core/fixed_password.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kKeyringLog = "molvex_core::vault";

}  // namespace

bool any_session(const CoreState& state) {
  // Any incoming entry counts, whatever its state.
  if (!state.incoming.empty()) return true;
  // A viewer window left on its ended card shows nothing of anyone's and takes no remote keys.
  for (const auto& s : state.outgoing) {
    if (s.state != OutgoingState::ended) return true;
  }
  return false;
}

bool session_begun(const CoreState& state) {
  for (const auto& s : state.incoming) {
    if (s.state == IncomingState::active) return true;
  }
  for (const auto& s : state.outgoing) {
    if (s.state == OutgoingState::active) return true;
  }
  return false;
}

void keyring_state_refresh(CoreState& state) {
  (void)fixed_password_after_store_ready(state.store);
  if (store_drop_passwords_of_lost_key(state.store)) push_ui_event(state, ui::DevicesChanged{});
  // The keyring's state may have changed even when the fixed password did not.
  push_ui_event(state, ui::StateChanged{});
}

std::variant<std::shared_future<UnlockOutcome>, UnlockRefusal> keyring_unlock_begin(const Core& core, CoreState& state) {
  // A second caller joins the open prompt's future instead of opening another prompt.
  if (state.keyring_prompt) return state.keyring_prompt->answer;
  if (any_session(state)) return session_begun(state) ? UnlockRefusal::session_running : UnlockRefusal::request_waiting;
  auto promise = std::make_shared<std::promise<UnlockOutcome>>();
  std::shared_future<UnlockOutcome> answer = promise->get_future().share();
  // Held weakly so that a pending prompt does not keep the core alive; if the core is gone, the
  // callback only sets the promise.
  std::weak_ptr<CoreInner> weak = core;
  const bool asked = state.store.secret_store->ask_to_unlock([weak, promise](UnlockOutcome outcome) {
    if (Core c = weak.lock()) {
      CoreLock lock(c);
      // Cleared before the refresh, so the state no longer reports "prompting" and
      // keyring_watch_look may look again.
      lock->keyring_prompt.reset();
      log::info(kKeyringLog, "[vault] 系统密钥环询问结束：{}",
                outcome == UnlockOutcome::unlocked  ? "已解锁"
                : outcome == UnlockOutcome::refused ? "用户取消"
                : outcome == UnlockOutcome::withdrawn ? "已撤销"
                                                      : "失败");
      if (outcome == UnlockOutcome::unlocked) {
        keyring_state_refresh(*lock);
      } else {
        push_ui_event(*lock, ui::StateChanged{});
      }
    }
    // Set after the lock's scope has ended, so a waiter sees the state already refreshed.
    promise->set_value(outcome);
  });
  if (!asked) return UnlockRefusal::cannot_ask;
  log::info(kKeyringLog, "[vault] 应本机用户要求打开系统密钥环询问");
  state.keyring_prompt = KeyringPrompt{answer};
  push_ui_event(state, ui::StateChanged{});
  return answer;
}

void keyring_prompt_withdraw(CoreState& state, PromptWithdrawal why) {
  if (!state.keyring_prompt) return;
  PromptWithdrawal none = PromptWithdrawal::none;
  // The exchange only succeeds from none, so the first reason recorded is kept: a request
  // withdrawal followed by a session withdrawal still reads request.
  state.keyring_prompt->withdrawn_for->compare_exchange_strong(none, why);
  log::info(kKeyringLog, "[vault] 会话开始，关闭系统密钥环询问");
  state.store.secret_store->withdraw_unlock();
}

Json keyring_unlock_state(const CoreState& state) {
  if (state.keyring_prompt) return "prompting";
  const KeyringState keyring = state.store.secret_store->keyring_state();
  if (keyring == KeyringState::missing) return "missing";
  // A keyring that is neither missing nor locked gives null.
  if (keyring != KeyringState::locked) return nullptr;
  if (!any_session(state)) return "offer";
  return session_begun(state) ? "busy" : "request";
}

void keyring_watch_look(CoreInner& core, CoreState& state) {
  if (!state.store.fixed_password_unavailable || state.keyring_prompt) return;
  // Skipped while our prompt is open; when the look finishes, true is pushed to secret_ready.
  state.store.secret_store->warm_up(false, [ready = core.secret_ready] { (void)ready->push(true); });
}

Json cmd_unlock_keyring(const Core& core) {
  auto fail = [](std::string_view error) { return Json{{"ok", false}, {"error", error}}; };
  std::shared_future<UnlockOutcome> answer;
  std::shared_ptr<std::atomic<PromptWithdrawal>> withdrawn_for;
  {
    CoreLock lock(core);
    auto begun = keyring_unlock_begin(core, *lock);
    if (const auto* refusal = std::get_if<UnlockRefusal>(&begun)) {
      return fail(*refusal == UnlockRefusal::session_running   ? kKeyringSessionRunning
                  : *refusal == UnlockRefusal::request_waiting ? kKeyringRequestWaiting
                                                               : kKeyringFailed);
    }
    answer = std::get<std::shared_future<UnlockOutcome>>(begun);
    // A copy is kept because the callback resets keyring_prompt before the answer arrives.
    withdrawn_for = lock->keyring_prompt->withdrawn_for;
  }
  switch (answer.get()) {
    case UnlockOutcome::unlocked: return Json{{"ok", true}};
    case UnlockOutcome::refused: return fail(kKeyringRefused);
    case UnlockOutcome::withdrawn:
      return fail(withdrawn_for->load() == PromptWithdrawal::request ? kKeyringWithdrawnForRequest : kKeyringWithdrawn);
    case UnlockOutcome::failed: break;
  }
  return fail(kKeyringFailed);
}

}  // namespace molvex_core
