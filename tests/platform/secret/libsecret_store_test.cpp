// Runs against the session's Secret Service: under tests/tools/with-keyring, a private bus and an
// unlocked gnome-keyring; with MOLVEX_TEST_NO_SECRET_SERVICE set, against an unreachable bus.
#include <gtest/gtest.h>

#include <cstdlib>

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
}

}  // namespace
}  // namespace molvex_test
