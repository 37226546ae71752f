#pragma once
// Small steps shared by the keyring scenarios over the in-memory and the real keyring.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "core/fixed_password.hpp"
#include "core/secret_store.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {

// The fixed password as an earlier run sealed it under the store's key (made if missing).
inline std::string sealed_fixed_password(SecretStore&& store) {
  return store.seal_with(kSealedPasswordPrefix, kFixedPasswordAad, kFixedPassword).value_or("");
}

// Polls until `done` holds; false after the limit (generous: the keyring answers from its own threads).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the host's app state shows these two keys.
inline bool host_shows(const Core& host, bool unavailable, const Json& unlock) {
  return eventually([&] {
    const Json state = state_snapshot_and_flush(host);
    return state["fixedPasswordUnavailable"] == unavailable && state["keyringUnlock"] == unlock;
  });
}

}  // namespace molvex_core::testing
