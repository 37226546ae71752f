// Runs against the session's Secret Service: under tests/tools/with-keyring, a private bus and an
// unlocked gnome-keyring; with MOLVEX_TEST_NO_SECRET_SERVICE set, against an unreachable bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include <libsecret/secret.h>

#include "platform/secret/secret_store.hpp"
#include "tests/platform/secret/secret_store_contract.hpp"

namespace molvex_test {
namespace {

using molvex_platform::secret::ItemName;
using molvex_platform::secret::StoreError;

bool no_service_run() { return std::getenv("MOLVEX_TEST_NO_SECRET_SERVICE") != nullptr; }

INSTANTIATE_TEST_SUITE_P(Libsecret, SecretStoreContract,
                         ::testing::Values(SecretBackend{"libsecret", []() -> std::shared_ptr<molvex_platform::secret::SecretStore> {
                           if (no_service_run()) return nullptr;  // the contract needs a service
                           return molvex_platform::secret::make_system_secret_store();
                         }}),
                         [](const auto& info) { return info.param.name; });

// Without a reachable service every operation answers an error value with a text; nothing throws.
TEST(LibsecretNoService, EveryOperationIsAnErrorValue) {
  if (!no_service_run()) GTEST_SKIP() << "runs only without a Secret Service";
  auto store = molvex_platform::secret::make_system_secret_store();
  const ItemName item{"molvex-test", "master-key"};
  const std::vector<std::uint8_t> key(32, 1);
  auto read = store->read(item);
  ASSERT_TRUE(std::holds_alternative<StoreError>(read));
  EXPECT_TRUE(store->error_text(std::get<StoreError>(read)).has_value());
  EXPECT_TRUE(std::holds_alternative<StoreError>(store->add(item, key)));
  EXPECT_TRUE(std::holds_alternative<StoreError>(store->update(item, key)));
  molvex_platform::secret::PromptCancel cancel;
  EXPECT_TRUE(std::holds_alternative<StoreError>(store->ask_user(item, true, cancel)));
}

// A locked keyring is only looked at: needs_user says why the store would ask, and nothing that
// would show an unlock dialog is attempted. Runs alone (it leaves the keyring locked).
TEST(LibsecretLocked, NeedsUserReportsALockedKeyringWithoutAsking) {
  if (!std::getenv("MOLVEX_TEST_LOCK_KEYRING")) GTEST_SKIP() << "runs only in its own keyring";
  auto store = molvex_platform::secret::make_system_secret_store();
  const ItemName kept{"molvex-test-locked", "master-key"};
  const ItemName missing{"molvex-test-locked", "other"};
  ASSERT_TRUE(std::holds_alternative<molvex_platform::secret::Done>(store->add(kept, std::vector<std::uint8_t>(32, 1))));
  EXPECT_EQ(store->needs_user(kept, false), std::nullopt);
  EXPECT_EQ(store->needs_user(missing, true), std::nullopt);

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretCollection* keyring =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(keyring) << (error ? error->message : "no default keyring");
  GList* objects = g_list_append(nullptr, keyring);
  GList* locked = nullptr;
  secret_service_lock_sync(service, objects, nullptr, &locked, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(g_list_length(locked), 1u);
  g_list_free_full(locked, g_object_unref);
  g_list_free(objects);
  g_object_unref(keyring);
  g_object_unref(service);

  auto reason = store->needs_user(kept, false);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(store->error_text(*reason), "密钥环已锁定");
  EXPECT_TRUE(store->needs_user(missing, true).has_value());   // it would be made in the locked keyring
  EXPECT_EQ(store->needs_user(missing, false), std::nullopt);  // reading nothing asks nothing
}

}  // namespace
}  // namespace molvex_test
