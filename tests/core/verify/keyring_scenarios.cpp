// The host's fixed password when the keyring that holds its key is usable, locked at start, unlocked
// later from the main window, or missing altogether: what the host shows, and what a viewer typing
// the right password gets. The keyring is the in-memory one; the same steps run against a real,
// locked gnome-keyring in keyring_real_test.cpp.
#include <future>

#include "core/app_state.hpp"
#include "core/fixed_password.hpp"
#include "core/shell_commands.hpp"
#include "core/keyring_unlock.hpp"
#include "core/settings_ops.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/verify/keyring_steps.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {
namespace {

using molvex_platform::secret::MemorySecretStore;
using molvex_platform::secret::StoreError;

enum class Keyring { usable, locked, unlocked_later, none };

// A keychain whose key already sealed the fixed password (an earlier run), locked when asked.
std::shared_ptr<MemorySecretStore> keychain_with_password(Json& host_config, bool locked) {
  auto keychain = std::make_shared<MemorySecretStore>();
  host_config["fixedPassword"] = sealed_fixed_password(KeychainVault(std::string(kVaultServiceName), keychain));
  EXPECT_NE(host_config["fixedPassword"], "");
  if (locked) keychain->require_user(StoreError{1001, "密钥环已锁定"});
  return keychain;
}

TEST_P(VerifyScenario, TheFixedPasswordFollowsTheKeyringState) {
  struct Case {
    const char* name;
    Keyring keyring;
    const char* mode;
    bool unavailable;   // the host's card says the fixed password cannot be used now
    Json unlock;        // its "keyringUnlock"
    bool viewer_gets_in;  // with the right fixed password
  };
  const Case cases[] = {
      {"usable", Keyring::usable, "both", false, nullptr, true},
      {"locked at start", Keyring::locked, "both", true, "offer", false},
      {"locked at start, fixed only", Keyring::locked, "fixed", true, "offer", false},
      {"locked, then unlocked from the window", Keyring::unlocked_later, "both", false, nullptr, true},
      {"no secret service", Keyring::none, "both", true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    host_config = Json::object();
    std::shared_ptr<MemorySecretStore> keychain;
    if (c.keyring == Keyring::none) {
      keychain_with_password(host_config, false);
      host_secret_store = [] { return std::make_shared<NoSecretStore>(); };
    } else {
      keychain = keychain_with_password(host_config, c.keyring != Keyring::usable);
      host_secret_store = [keychain] { return std::make_shared<KeychainVault>(std::string(kVaultServiceName), keychain); };
    }
    start(c.mode);
    const Core host = cores->core(kHost);
    if (c.keyring == Keyring::unlocked_later) {
      ASSERT_TRUE(host_shows(host, true, "offer"));
      keychain->answer_prompts_with(true);
      EXPECT_EQ(cmd_unlock_keyring(host), (Json{{"ok", true}}));
      EXPECT_EQ(keychain->prompts(), 1);
    }
    EXPECT_TRUE(host_shows(host, c.unavailable, c.unlock));
    EXPECT_EQ(state_snapshot_and_flush(host)["hasFixedPassword"], true);
    if (keychain && c.keyring != Keyring::unlocked_later) {
      EXPECT_EQ(keychain->prompts(), 0) << "nothing asks on its own";
    }

    const std::string label = connect();
    const auto challenge = page_kinds(label, "challenge");
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].value("fixedUnavailable", false), c.unavailable);
    submit(label, kFixedPassword);
    if (c.viewer_gets_in) {
      EXPECT_EQ(viewer_state(label), OutgoingState::active);
      ASSERT_EQ(host_events<ui::HostStart>().size(), 1u);
      continue;
    }
    // Its own reason, no attempt spent: nothing went to the host, and the challenge still waits.
    const bool temp_offered = std::string(c.mode) == "both";
    EXPECT_EQ(page_kinds(label, "auth-result"),
              (std::vector<Json>{{{"kind", "auth-result"}, {"ok", false}, {"reason", "fixed-unavailable"}, {"tempOffered", temp_offered}}}));
    EXPECT_TRUE(signals_of(kViewer, "auth").empty());
    with_state(kHost, [](CoreState& s) {
      ASSERT_EQ(s.incoming.size(), 1u);
      EXPECT_EQ(s.incoming[0].wrong_codes, 0u);
    });
    EXPECT_EQ(viewer_state(label), OutgoingState::challenged);
    // A request now waits: the unlock is no longer offered, only said to wait for it.
    if (c.unlock == "offer") {
      EXPECT_EQ(state_snapshot_and_flush(host)["keyringUnlock"], "request");
    }
    if (temp_offered) {
      submit(label, kTempCode);
      EXPECT_EQ(viewer_state(label), OutgoingState::active);
    }
  }
}

// Our keyring prompt, opened from the main window, is closed as soon as a session starts, and a
// fixed password waiting on it is not stored; during a session nothing asks at all.
TEST_P(VerifyScenario, AKeyringPromptIsWithdrawnWhenASessionStarts) {
  auto keychain = keychain_with_password(host_config, true);
  host_secret_store = [keychain] { return std::make_shared<KeychainVault>(std::string(kVaultServiceName), keychain); };
  start("both");
  ASSERT_TRUE(host_shows(cores->core(kHost), true, "offer"));

  struct Ask {
    const char* name;
    std::function<Json()> command;
    Json answer;
  };
  const Core host = cores->core(kHost);
  const Ask asks[] = {
      // Nobody is verified yet: the user reads that someone asks to connect.
      {"unlock", [host] { return cmd_unlock_keyring(host); }, {{"ok", false}, {"error", kKeyringWithdrawnForRequest}}},
      {"new password", [host] { return app_set_fixed_password(host, Json("N3wPass!")); },
       {{"ok", false}, {"error", kFixedPasswordSessionRunning}}},
  };
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.name);
    auto answer = std::async(std::launch::async, ask.command);
    ASSERT_TRUE(keychain->wait_for_prompt(std::chrono::seconds(30)));
    EXPECT_EQ(state_snapshot_and_flush(host)["keyringUnlock"], "prompting");
    const std::string label = connect();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), ask.answer);
    EXPECT_FALSE(keychain->prompt_open());
    EXPECT_EQ(state_snapshot_and_flush(host)["keyringUnlock"], "request");

    // While it waits, nothing may ask: the reason is said instead.
    const int shown = keychain->prompts();
    EXPECT_EQ(app_set_fixed_password(host, Json("N3wPass!")), (Json{{"ok", false}, {"error", kFixedPasswordSessionRunning}}));
    EXPECT_EQ(cmd_unlock_keyring(host), (Json{{"ok", false}, {"error", kKeyringRequestWaiting}}));
    EXPECT_EQ(keychain->prompts(), shown);
    cmd_viewer_close(cores->core(kViewer), label, Json("user-cancel"));
    on_viewer_destroyed(cores->core(kViewer), label);
    ASSERT_TRUE(cores->settle());
    ASSERT_EQ(incoming_count(), 0u);
  }

  // Nobody connected: saving waits for the prompt's answer, then stores the password.
  auto saved = std::async(std::launch::async, [host] { return app_set_fixed_password(host, Json("N3wPass!")); });
  ASSERT_TRUE(keychain->wait_for_prompt(std::chrono::seconds(30)));
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "answered before the user";
  keychain->answer_prompt(true);
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(saved.get(), (Json{{"ok", true}}));
  with_state(kHost, [](CoreState& s) { EXPECT_EQ(fixed_password_plain(s.store), "N3wPass!"); });
  EXPECT_EQ(state_snapshot_and_flush(host)["fixedPasswordUnavailable"], false);
}

}  // namespace
}  // namespace molvex_core::testing
