/*
 * Tests the in-memory secret store: the shared contract suite runs against a fresh instance, and
 * two tests check its test-only controls, a failure switch per operation with call counters, and
 * the rule for error text.
 */
#include "platform/secret/testing/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include "tests/platform/secret/secret_store_contract.hpp"

namespace molvex_test {
namespace {

using molvex_platform::secret::Done;
using molvex_platform::secret::ItemName;
using molvex_platform::secret::MemorySecretStore;
using molvex_platform::secret::StoreError;
using Op = MemorySecretStore::Op;

INSTANTIATE_TEST_SUITE_P(Memory, SecretStoreContract,
                         ::testing::Values(SecretBackend{"memory", [] { return std::make_shared<MemorySecretStore>(); }}),
                         [](const auto& info) { return info.param.name; });

TEST(MemorySecretStore, FailureSwitchFailsTheOperationAndChangesNothing) {
  MemorySecretStore store;
  const ItemName item{"svc", "master-key"};
  const std::vector<std::uint8_t> key(32, 9);
  // The switch makes the next add answer exactly this error, code included, and the item stays
  // absent.
  store.fail(Op::add, StoreError{-25308, "denied"});
  auto added = store.add(item, key);
  ASSERT_TRUE(std::holds_alternative<StoreError>(added));
  EXPECT_EQ(std::get<StoreError>(added).code, -25308);
  EXPECT_FALSE(store.get(item));

  store.put(item, key);
  store.fail(Op::update, StoreError{1, ""});
  EXPECT_TRUE(std::holds_alternative<StoreError>(store.update(item, std::vector<std::uint8_t>(32, 1))));
  EXPECT_EQ(store.get(item), key);

  store.fail(Op::read, StoreError{2, "locked"});
  EXPECT_TRUE(std::holds_alternative<StoreError>(store.read(item)));
  // Passing nullopt clears the switch for reads, so the second read returns the stored bytes.
  store.fail(Op::read, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(store.read(item)));
  // Counters include failed calls: two reads (one failed, one succeeded), one failed add and one
  // failed update, while put and get are not counted.
  EXPECT_EQ(store.calls(Op::read), 2);
  EXPECT_EQ(store.calls(Op::add), 1);
  EXPECT_EQ(store.calls(Op::update), 1);
}

TEST(MemorySecretStore, ErrorTextIsTheMessageOrNone) {
  MemorySecretStore store;
  EXPECT_EQ(store.error_text(StoreError{5, "locked"}), "locked");
  EXPECT_EQ(store.error_text(StoreError{5, ""}), std::nullopt);
}

}  // namespace
}  // namespace molvex_test
