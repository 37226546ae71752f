#pragma once
// Our keyring prompt while it is open, as the core keeps it (behind the core's lock).
#include <atomic>
#include <future>
#include <memory>

#include "core/secret_store.hpp"

namespace molvex_core {

// Why we closed our prompt: someone asked to connect to this device, or a session of the user's own
// (or the program's end) began.
enum class PromptWithdrawal { none, request, session };

struct KeyringPrompt {
  // Set once the prompt has ended and the core has taken in what it changed.
  std::shared_future<UnlockOutcome> answer;
  // Read by whoever waits on the answer, after the prompt is gone from the core's state.
  std::shared_ptr<std::atomic<PromptWithdrawal>> withdrawn_for =
      std::make_shared<std::atomic<PromptWithdrawal>>(PromptWithdrawal::none);
};

}  // namespace molvex_core
