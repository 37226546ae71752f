#include "core/fixed_password.hpp"

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/base/base64.hpp"
#include "core/core.hpp"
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
  state.store.config.fixed_password = fixed_password_stored_form(state.store, "S3cret!~");
  // Same key, other associated data and prefix: a saved device password cannot stand in for it.
  auto device_form = vault->seal("123456789", "S3cret!~");
  ASSERT_TRUE(device_form);
  state.store.config.fixed_password = std::string(kSealedPasswordPrefix) + device_form->substr(3);
  EXPECT_EQ(fixed_password_plain(state.store), "");
}

TEST(FixedPasswordUpgrade, APlainPasswordIsSealedAtTheNextSaveAfterStart) {
  Runtime runtime(1);
  TempDir dir;
  write_file(dir.path() / "config.json", R"({"fixedPassword":"plain:c2VjcmV0MQ=="})");
  CoreOptions options;
  options.data_dir = dir.path();
  options.secret_store = memory_vault();
  Core core = core_start(runtime.executor(), std::move(options));
  // Loading writes the file back before the secret store is in place: the old form stays for now.
  EXPECT_EQ(Json::parse(read_file(dir.path() / "config.json"))["fixedPassword"], "plain:c2VjcmV0MQ==");
  {
    CoreLock lock(core);
    EXPECT_EQ(app_set_verify_mode(*lock, "fixed"), std::nullopt);
    EXPECT_EQ(fixed_password_plain(lock->store), "secret1");
  }
  const std::string stored = Json::parse(read_file(dir.path() / "config.json"))["fixedPassword"];
  EXPECT_TRUE(stored.starts_with(kSealedPasswordPrefix)) << stored;
}

TEST_F(FixedPasswordTest, WithoutASecretStoreTheOldFormIsKeptWithAWarning) {
  molvex_test::LogCapture log;
  EXPECT_EQ(app_set_fixed_password(state, "S3cret!~"), (Json{{"ok", true}}));
  EXPECT_EQ(file()["fixedPassword"], "plain:" + base64_encode(std::string_view("S3cret!~")));
  EXPECT_NE(log.text().find("没有可用的密钥存储"), std::string::npos);
  EXPECT_EQ(fixed_password_plain(state.store), "S3cret!~");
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
