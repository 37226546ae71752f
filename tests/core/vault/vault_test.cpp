// The vault over the in-memory secret store: the shared suite, plus the failure paths and call counts
// that only the in-memory store can force and observe.
#include "core/vault.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/vault/vault_suite.hpp"

namespace molvex_test {
namespace {

using molvex_core::KeychainVault;
using molvex_platform::secret::ItemName;
using molvex_platform::secret::MemorySecretStore;
using molvex_platform::secret::StoreError;
using Op = MemorySecretStore::Op;
using Bytes = std::vector<std::uint8_t>;

INSTANTIATE_TEST_SUITE_P(Memory, VaultSuite,
                         ::testing::Values(VaultBackend{"memory", [] { return std::make_shared<MemorySecretStore>(); }}),
                         [](const auto& info) { return info.param.name; });

class VaultMemory : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  KeychainVault vault_{"svc", store_};
  const ItemName item_{"svc", "master-key"};
};

TEST_F(VaultMemory, KeyIsReadOrCreatedOnceThenCached) {
  auto sealed = vault_.seal("123456789", "pw");
  ASSERT_TRUE(sealed);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vault_.seal("123456789", "pw"));
    ASSERT_TRUE(vault_.open("123456789", *sealed));
  }
  EXPECT_EQ(store_->calls(Op::read), 1);
  EXPECT_EQ(store_->calls(Op::add), 1);
  EXPECT_EQ(store_->calls(Op::update), 0);
}

TEST_F(VaultMemory, ConcurrentFirstSealsCreateOneKey) {
  std::vector<std::string> texts(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t) {
      threads.emplace_back([&, t] { texts[t] = vault_.seal("123456789", "pw").value_or(""); });
    }
  }
  EXPECT_EQ(store_->calls(Op::add), 1);
  EXPECT_EQ(store_->calls(Op::read), 1);
  for (const auto& text : texts) EXPECT_EQ(vault_.open("123456789", text), "pw");
}

TEST_F(VaultMemory, UnreadableKeyIsNeverReplacedAndTheNextCallRetries) {
  store_->put(item_, Bytes(32, 7));
  const std::string sealed = *KeychainVault("svc", store_).seal("123456789", "pw");

  struct Case {
    StoreError error;
    const char* logged;
  };
  const Case cases[] = {
      {{-25308, "User interaction is not allowed."}, "读钥匙串失败（User interaction is not allowed.），不使用保存的密码"},
      {{5, ""}, "读钥匙串失败（error code 5），不使用保存的密码"},  // no text for the code
  };
  for (const auto& c : cases) {
    store_->fail(Op::read, c.error);
    LogCapture log;
    EXPECT_EQ(vault_.open("123456789", sealed), std::nullopt);
    EXPECT_EQ(vault_.seal("123456789", "pw"), std::nullopt);
    EXPECT_NE(log.text().find(std::string(" WARN [vault] ") + c.logged + "\n"), std::string::npos) << log.text();
  }
  EXPECT_EQ(store_->calls(Op::add), 0);
  EXPECT_EQ(store_->calls(Op::update), 0);
  EXPECT_EQ(store_->get(item_), Bytes(32, 7));

  store_->fail(Op::read, std::nullopt);
  EXPECT_EQ(vault_.open("123456789", sealed), "pw");
}

TEST_F(VaultMemory, KeyThatCannotBeWrittenIsNotUsed) {
  struct Case {
    std::optional<Bytes> existing;  // what the store holds before sealing
    Op failing;
    const char* logged;
  };
  const Case cases[] = {
      {std::nullopt, Op::add, "写钥匙串失败（error code -25308），不保存密码"},
      {Bytes(16, 1), Op::update, "写钥匙串失败（error code -25308），不保存密码"},  // replacing a short key
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemorySecretStore>();
    KeychainVault vault("svc", store);
    if (c.existing) store->put(item_, *c.existing);
    store->fail(c.failing, StoreError{-25308, ""});
    LogCapture log;
    EXPECT_EQ(vault.seal("123456789", "pw"), std::nullopt);
    EXPECT_NE(log.text().find(std::string(" WARN [vault] ") + c.logged + "\n"), std::string::npos) << log.text();
    EXPECT_EQ(store->get(item_), c.existing);

    store->fail(c.failing, std::nullopt);
    auto sealed = vault.seal("123456789", "pw");
    ASSERT_TRUE(sealed) << "a failed attempt leaves the cache empty; the next one retries";
    EXPECT_EQ(store->get(item_)->size(), 32u);
    EXPECT_EQ(vault.open("123456789", *sealed), "pw");
  }
}

TEST(NoSecretStore, SealsAndOpensNothing) {
  molvex_core::NoSecretStore store;
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.seal("123456789", "pw"), std::nullopt);
  EXPECT_EQ(store.open("123456789", "kc:AAAA"), std::nullopt);
}

}  // namespace
}  // namespace molvex_test
