/*
 * Holds the contract tests that every secret store backend must pass, run once per backend through
 * SecretStoreContract's factory. Each test names its item through unique_service, so runs against
 * a persistent keyring never meet items left by another test or process. key_bytes fills items so
 * that binary content is checked. describe turns an unexpected read result into text for assertion
 * messages.
 */
#include "tests/platform/secret/secret_store_contract.hpp"

#include <unistd.h>

#include <variant>
#include <vector>

namespace molvex_test {
namespace {

using molvex_platform::secret::Done;
using molvex_platform::secret::Duplicate;
using molvex_platform::secret::ItemName;
using molvex_platform::secret::NotFound;
using molvex_platform::secret::StoreError;
using Bytes = std::vector<std::uint8_t>;

// Every byte value a binary secret must survive: NUL, high bytes, invalid UTF-8.
Bytes key_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Bytes step by 37 from the seed and wrap modulo 256, so seed 7 gives 7, 44, 81 and so on,
  // before the two ends are overwritten below. Callers pass 16 or 32, so both ends exist.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 37);
  b[0] = 0x00;
  b[n - 1] = 0xFF;
  return b;
}

std::string describe(const molvex_platform::secret::ReadResult& r) {
  if (auto* e = std::get_if<StoreError>(&r)) return "error " + std::to_string(e->code) + " " + e->message;
  if (std::holds_alternative<NotFound>(r)) return "not found";
  return "bytes";
}

}  // namespace

std::string SecretStoreContract::unique_service(const std::string& base) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Base "molvex-test" in MissingItemIsNotFound under pid 4242 gives "molvex-test
  // MissingItemIsNotFound 4242", and the pid keeps parallel runs apart.
  return base + " " + info->name() + " " + std::to_string(::getpid());
}

TEST_P(SecretStoreContract, MissingItemIsNotFound) {
  const ItemName item{unique_service("molvex-test"), "master-key"};
  auto read = store_->read(item);
  EXPECT_TRUE(std::holds_alternative<NotFound>(read)) << describe(read);
  // Update answers NotFound here, not Done and not an error.
  EXPECT_TRUE(std::holds_alternative<NotFound>(store_->update(item, key_bytes(32, 1))));
  // update of a missing item creates nothing
  EXPECT_TRUE(std::holds_alternative<NotFound>(store_->read(item)));
}

TEST_P(SecretStoreContract, AddedBinaryBytesReadBackExactly) {
  // The service name the program really uses: not ASCII.
  const ItemName item{unique_service("Molvex远程 Corvin 保存的设备密码"), "master-key"};
  const Bytes key = key_bytes(32, 7);
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(item, key)));
  auto read = store_->read(item);
  ASSERT_TRUE(std::holds_alternative<Bytes>(read)) << describe(read);
  EXPECT_EQ(std::get<Bytes>(read), key);
}

TEST_P(SecretStoreContract, AddOverExistingItemIsDuplicateAndKeepsIt) {
  const ItemName item{unique_service("molvex-test"), "master-key"};
  const Bytes first = key_bytes(32, 1);
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(item, first)));
  // A second add with other bytes answers Duplicate, and the read below shows the first bytes were
  // kept.
  EXPECT_TRUE(std::holds_alternative<Duplicate>(store_->add(item, key_bytes(32, 2))));
  auto read = store_->read(item);
  ASSERT_TRUE(std::holds_alternative<Bytes>(read)) << describe(read);
  EXPECT_EQ(std::get<Bytes>(read), first);
}

TEST_P(SecretStoreContract, UpdateReplacesBytesOfAnotherLength) {
  const ItemName item{unique_service("molvex-test"), "master-key"};
  // The item starts at 16 bytes and the replacement has 32, so the read must return the new
  // length, not only new contents.
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(item, key_bytes(16, 3))));
  const Bytes replacement = key_bytes(32, 4);
  ASSERT_TRUE(std::holds_alternative<Done>(store_->update(item, replacement)));
  auto read = store_->read(item);
  ASSERT_TRUE(std::holds_alternative<Bytes>(read)) << describe(read);
  EXPECT_EQ(std::get<Bytes>(read), replacement);
}

TEST_P(SecretStoreContract, ServiceAndAccountBothNameTheItem) {
  const std::string service = unique_service("molvex-test");
  const ItemName item{service, "master-key"};
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(item, key_bytes(32, 5))));
  // The three neighbours differ only by account, by one extra trailing character in the service,
  // or by the service cut one character short, so a lookup that matched prefixes or ignored the
  // account would find one of them.
  for (const ItemName& other : {ItemName{service, "other-account"}, ItemName{service + "x", "master-key"},
                                ItemName{service.substr(0, service.size() - 1), "master-key"}}) {
    EXPECT_TRUE(std::holds_alternative<NotFound>(store_->read(other))) << other.service << "/" << other.account;
  }
  // Adding under the other account must be Done, not Duplicate, and must leave the first item's
  // bytes untouched.
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(ItemName{service, "other-account"}, key_bytes(32, 6))));
  auto read = store_->read(item);
  ASSERT_TRUE(std::holds_alternative<Bytes>(read)) << describe(read);
  EXPECT_EQ(std::get<Bytes>(read), key_bytes(32, 5));
}

}  // namespace molvex_test
