#pragma once
// Our keyring prompt while it is open, as the core keeps it (behind the core's lock).
#include <future>

#include "core/secret_store.hpp"

namespace molvex_core {

struct KeyringPrompt {
  // Set once the prompt has ended and the core has taken in what it changed.
  std::shared_future<UnlockOutcome> answer;
};

}  // namespace molvex_core
