#include "core/fixed_password.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/base/base64.hpp"
#include "core/core.hpp"
#include "core/host_verify.hpp"
#include "core/runtime.hpp"
#include "core/settings_ops.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

std::shared_ptr<SecretStore> memory_vault() {
  return std::make_shared<KeychainVault>(std::string(kVaultServiceName),
                                         std::make_shared<molvex_platform::secret::MemorySecretStore>());
}

// A keychain that never answers until told to (an unlock prompt nobody answers).
struct Silent final : molvex_platform::secret::SecretStore {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  molvex_platform::secret::ReadResult read(const molvex_platform::secret::ItemName&) override {
    opened.wait();
    return molvex_platform::secret::NotFound{};
  }
  molvex_platform::secret::AddResult add(const molvex_platform::secret::ItemName&, std::span<const std::uint8_t>) override {
    return molvex_platform::secret::StoreError{1, "no"};
  }
  molvex_platform::secret::UpdateResult update(const molvex_platform::secret::ItemName&, std::span<const std::uint8_t>) override {
    return molvex_platform::secret::StoreError{1, "no"};
  }
  std::optional<std::string> error_text(const molvex_platform::secret::StoreError&) const override { return {}; }
};

class FixedPasswordTest : public StateFixture {};

TEST_F(FixedPasswordTest, ANewPasswordIsSealedNotStoredInTheClear) {
  state.store.secret_store = memory_vault();
  EXPECT_EQ(app_set_fixed_password(state, "S3cret!~"), (Json{{"ok", true}}));
  const std::string stored = file()["fixedPassword"];
  EXPECT_TRUE(stored.starts_with(kSealedPasswordPrefix)) << stored;
  EXPECT_EQ(stored.find(base64_encode(std::string_view("S3cret!~"))), std::string::npos);
  EXPECT_EQ(fixed_password_plain(state.store), "S3cret!~");
  EXPECT_EQ(app_state_json(state)["hasFixedPassword"], true);
}

TEST_F(FixedPasswordTest, ASealedPasswordDoesNotOpenAsADeviceSecret) {
  auto vault = memory_vault();
  state.store.secret_store = vault;
  state.store.config.fixed_password = fixed_password_stored_form(state.store, "S3cret!~").value();
  // Same key, other associated data and prefix: a saved device password cannot stand in for it.
  auto device_form = vault->seal("123456789", "S3cret!~");
  ASSERT_TRUE(device_form);
  state.store.config.fixed_password = std::string(kSealedPasswordPrefix) + device_form->substr(3);
  EXPECT_EQ(fixed_password_plain(state.store), "");
}

// Waits (bounded) until config.json's fixed password satisfies `done`.
bool wait_for_stored(const std::filesystem::path& file, const std::function<bool(const std::string&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto doc = Json::parse(read_file(file), nullptr, false);
    if (doc.is_object() && doc["fixedPassword"].is_string() && done(doc["fixedPassword"].get<std::string>())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(FixedPasswordUpgrade, APlainPasswordIsSealedOnceTheRealStoreIsReady) {
  molvex_test::LogCapture log;
  Runtime runtime(1);
  TempDir dir;
  write_file(dir.path() / "config.json", R"({"fixedPassword":"plain:c2VjcmV0MQ=="})");
  CoreOptions options;
  options.data_dir = dir.path();
  options.secret_store = memory_vault();
  Core core = core_start(runtime.executor(), std::move(options));
  // Without any save of its own: start-up seals it as soon as the key is there.
  EXPECT_TRUE(wait_for_stored(dir.path() / "config.json",
                              [](const std::string& stored) { return stored.starts_with(kSealedPasswordPrefix); }));
  {
    CoreLock lock(core);
    EXPECT_EQ(fixed_password_plain(lock->store), "secret1");
  }
  // The load's own save ran before the store was installed: that is no reason to warn.
  EXPECT_EQ(log.text().find("没有可用的密钥存储"), std::string::npos) << log.text();
}

TEST(FixedPasswordUpgrade, StartUpNeverWaitsOnTheKeychainUnderTheCoreLock) {
  auto keychain = std::make_shared<Silent>();
  Runtime runtime(1);
  TempDir dir;
  write_file(dir.path() / "config.json", R"({"fixedPassword":"kcfp:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2w=","verifyMode":"fixed"})");
  CoreOptions options;
  options.data_dir = dir.path();
  // The program's own limit: once the keychain answers, start-up's check loads the key again and
  // waits this long for it, which a loaded machine may not give within a shorter one.
  options.secret_store = std::make_shared<KeychainVault>("svc", keychain, KeychainVault::kDefaultWaitLimit);
  Core core = core_start(runtime.executor(), std::move(options));
  const auto started = std::chrono::steady_clock::now();
  {
    CoreLock lock(core);
    EXPECT_EQ(app_state_json(*lock)["hasFixedPassword"], true);
    // A verification does ask the vault, and gives up after its limit.
    EXPECT_TRUE(session_accepted_secrets(*lock).empty());
    EXPECT_FALSE(lock->store.fixed_password_needs_reset) << "an unanswered store is not a lost key";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Once the keychain answers (no key at all), start-up's own check asks for a reset. Waiting for
  // it also lets the loader finish before the core goes.
  keychain->gate.set_value();
  bool reset = false;
  for (int i = 0; i < 1000 && !reset; ++i) {
    {
      CoreLock lock(core);
      reset = lock->store.fixed_password_needs_reset;
    }
    if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reset);
}
// A new password is sealed or not stored at all, never in a reversible form. Under the lock the keyring
// never asks the user: a locked one refuses, with the reason when a session runs (the command's own
// prompt, when nobody is connected, is in tests/core/verify/keyring_scenarios.cpp).
TEST_F(FixedPasswordTest, ANewPasswordIsSealedOrRefusedNeverKeptInTheClear) {
  using molvex_platform::secret::MemorySecretStore;
  using molvex_platform::secret::StoreError;
  struct Case {
    const char* name;
    bool keyring_asks;  // locked or missing: using it shows a dialog
    bool silent;        // does not answer in time
    bool none;          // no secret store at all
    bool session;
    std::string_view error;  // empty: stored
  };
  const Case cases[] = {
      {"usable keyring", false, false, false, true, {}},
      {"keyring that asks, nobody connected", true, false, false, false, kFixedPasswordNotSaved},
      {"keyring that asks, during a session", true, false, false, true, kFixedPasswordSessionRunning},
      {"keyring that does not answer", false, true, false, false, kFixedPasswordNotSaved},
      {"no secret store", false, false, true, true, kFixedPasswordNotSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.incoming.clear();
    state.store.config.fixed_password.clear();
    ASSERT_FALSE(store_save_config(state.store));
    if (c.session) add_incoming("c", IncomingState::active);
    auto keyring = std::make_shared<MemorySecretStore>();
    if (c.keyring_asks) keyring->require_user(StoreError{1001, "密钥环已锁定"});
    auto silent = std::make_shared<Silent>();
    if (c.none) {
      state.store.secret_store = std::make_shared<NoSecretStore>();
    } else if (c.silent) {
      state.store.secret_store = std::make_shared<KeychainVault>("svc", silent, std::chrono::milliseconds(50));
    } else {
      // A busy machine may take a while to run the loader; only the silent store should time out.
      state.store.secret_store = std::make_shared<KeychainVault>("svc", keyring, std::chrono::seconds(30));
    }
    const Json answer = app_set_fixed_password(state, "S3cret!~");
    const std::string stored = file()["fixedPassword"];
    EXPECT_EQ(stored.find("plain:"), std::string::npos) << stored;
    EXPECT_EQ(stored.find(base64_encode(std::string_view("S3cret!~"))), std::string::npos) << stored;
    if (c.error.empty()) {
      EXPECT_EQ(answer, (Json{{"ok", true}}));
      EXPECT_TRUE(stored.starts_with(kSealedPasswordPrefix)) << stored;
    } else {
      EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}}));
      EXPECT_EQ(stored, "");
      EXPECT_EQ(app_state_json(state)["hasFixedPassword"], false);
    }
    EXPECT_EQ(keyring->prompts(), 0);
    silent->gate.set_value();  // lets a waiting loader end
  }
}

// Which sessions keep the keyring's prompt away: any request or connection still running, but not a
// viewer window left on its ended card. While only requests wait the card says so, not that a
// session runs.
TEST_F(FixedPasswordTest, TheUnlockIsOfferedOnlyWhileNoSessionRuns) {
  using molvex_platform::secret::MemorySecretStore;
  auto keyring = std::make_shared<MemorySecretStore>();
  keyring->require_user(molvex_platform::secret::StoreError{1001, "密钥环已锁定"});
  state.store.secret_store = std::make_shared<KeychainVault>("svc", keyring, std::chrono::seconds(30));
  EXPECT_EQ(app_state_json(state)["keyringUnlock"], nullptr) << "not looked at yet";
  (void)app_set_fixed_password(state, "S3cret!~");
  EXPECT_EQ(app_state_json(state)["keyringUnlock"], "offer");
  const std::pair<std::function<void()>, Json> steps[] = {
      {[&] { add_outgoing("o", OutgoingState::ended); }, "offer"},
      {[&] { add_outgoing("p", OutgoingState::active); }, "busy"},
      {[&] { state.outgoing.clear(); }, "offer"},
      {[&] { add_outgoing("q", OutgoingState::connecting); }, "request"},
      {[&] { state.outgoing.clear(); }, "offer"},
      {[&] { add_incoming("i", IncomingState::challenged); }, "request"},
      {[&] { state.incoming.back().state = IncomingState::awaiting_confirm; }, "request"},
      {[&] { state.incoming.back().state = IncomingState::active; }, "busy"},
  };
  for (const auto& [step, shown] : steps) {
    step();
    EXPECT_EQ(app_state_json(state)["keyringUnlock"], shown);
  }
  EXPECT_EQ(keyring->prompts(), 0);
}

// With no keyring service at all there is nothing to unlock: the card says one is needed, saving a
// fixed password says so, and no prompt is tried.
TEST_F(FixedPasswordTest, NoKeyringServiceIsSaidAndNoUnlockOffered) {
  using molvex_platform::secret::MemorySecretStore;
  auto keyring = std::make_shared<MemorySecretStore>();
  keyring->require_user(molvex_platform::secret::StoreError{2, "The name is not activatable", true});
  keyring->fail(MemorySecretStore::Op::read, molvex_platform::secret::StoreError{2, "The name is not activatable", true});
  state.store.secret_store = std::make_shared<KeychainVault>("svc", keyring, std::chrono::seconds(30));
  EXPECT_EQ(app_set_fixed_password(state, "S3cret!~"), (Json{{"ok", false}, {"error", kFixedPasswordNoKeyring}}));
  EXPECT_EQ(app_state_json(state)["keyringUnlock"], "missing");
  add_incoming("i", IncomingState::challenged);
  EXPECT_EQ(app_state_json(state)["keyringUnlock"], "missing");
  EXPECT_EQ(keyring->prompts(), 0);
}

TEST_F(FixedPasswordTest, ASealedPasswordThatNoLongerOpensAsksForAResetWithOneWarning) {
  state.store.secret_store = memory_vault();
  state.store.config.verify_mode = "fixed";
  state.store.config.fixed_password = fixed_password_stored_form(state.store, "S3cret!~").value();
  ASSERT_TRUE(state.store.config.fixed_password.starts_with(kSealedPasswordPrefix));

  // A store that cannot answer now: a warning, but the password may still come back.
  auto keychain = std::make_shared<molvex_platform::secret::MemorySecretStore>();
  keychain->fail(molvex_platform::secret::MemorySecretStore::Op::read, molvex_platform::secret::StoreError{5, "locked"});
  state.store.secret_store = std::make_shared<KeychainVault>("svc", keychain);
  {
    molvex_test::LogCapture log;
    EXPECT_TRUE(session_accepted_secrets(state).empty());
    EXPECT_FALSE(state.store.fixed_password_needs_reset);
    EXPECT_NE(log.text().find("固定密码解不开（密钥存储不可用）"), std::string::npos) << log.text();
  }

  // Its key is gone (another keychain): a reset is asked for, once, and published.
  state.store.fixed_password_warned = false;
  state.store.secret_store = memory_vault();
  take_events();
  molvex_test::LogCapture log;
  EXPECT_TRUE(session_accepted_secrets(state).empty());
  EXPECT_TRUE(session_accepted_secrets(state).empty());
  EXPECT_TRUE(state.store.fixed_password_needs_reset);
  std::string text = log.text();
  std::size_t warnings = 0;
  for (auto at = text.find("固定密码解不开"); at != std::string::npos; at = text.find("固定密码解不开", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
  auto events = take_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const UiEvent& e) { return std::holds_alternative<ui::StateChanged>(e); }), 1);
  Json app = app_state_json(state);
  EXPECT_EQ(app["fixedPasswordNeedsReset"], true);
  EXPECT_EQ(app["hasFixedPassword"], false);

  // A new password ends it.
  EXPECT_EQ(app_set_fixed_password(state, "N3wPass!"), (Json{{"ok", true}}));
  EXPECT_FALSE(state.store.fixed_password_needs_reset);
  auto secrets = session_accepted_secrets(state);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].second, "N3wPass!");
}

TEST_F(FixedPasswordTest, ASavedPasswordIsKeptWhileItsKeyIsUnavailable) {
  auto keychain = std::make_shared<molvex_platform::secret::MemorySecretStore>();
  auto sealed = KeychainVault("svc", keychain).seal("111111111", "pw");
  ASSERT_TRUE(sealed);
  state.store.config.devices = {Device{.id = "111111111", .saved_pw = *sealed}};
  // Locked, then gone: either way the text stays and the code is asked for.
  keychain->fail(molvex_platform::secret::MemorySecretStore::Op::read, molvex_platform::secret::StoreError{5, "locked"});
  state.store.secret_store = std::make_shared<KeychainVault>("svc", keychain);
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "111111111"), std::nullopt);
  state.store.secret_store = std::make_shared<KeychainVault>("svc", std::make_shared<molvex_platform::secret::MemorySecretStore>());
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "111111111"), std::nullopt);
  state.store.secret_store = std::make_shared<NoSecretStore>();
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "111111111"), std::nullopt);
  EXPECT_EQ(state.store.config.devices[0].saved_pw, *sealed);
  // Back again: it opens.
  keychain->fail(molvex_platform::secret::MemorySecretStore::Op::read, std::nullopt);
  state.store.secret_store = std::make_shared<KeychainVault>("svc", keychain);
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "111111111"), "pw");
}

TEST_F(FixedPasswordTest, UndecryptableSavedPasswordsAreDropped) {
  state.store.secret_store = memory_vault();
  auto sealed = state.store.secret_store->seal("111111111", "pw");
  state.store.config.devices = {Device{.id = "111111111", .saved_pw = *sealed},
                                Device{.id = "222222222", .saved_pw = "dpapi:QUJDRA=="}};
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "111111111"), "pw");
  EXPECT_EQ(store_drop_undecryptable_password(state.store, "222222222"), std::nullopt);
  EXPECT_EQ(state.store.config.devices[1].saved_pw, "");
  EXPECT_FALSE(file()["devices"][1].contains("savedPw"));
}

}  // namespace
}  // namespace molvex_core
