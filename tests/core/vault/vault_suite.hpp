#pragma once
// The vault's behaviour over a secret store backend; each test executable instantiates it with its
// backend (in memory, or the Secret Service under with-keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/vault.hpp"
#include "platform/secret/secret_store.hpp"

namespace molvex_test {

struct VaultBackend {
  std::string name;
  std::function<std::shared_ptr<molvex_platform::secret::SecretStore>()> make;
  // How long the vault waits for its store. A real keyring on a loaded machine can take longer than
  // the program's own limit for its first answer; these tests are about what the store holds.
  std::chrono::milliseconds wait_limit = molvex_core::KeychainVault::kDefaultWaitLimit;
};

class VaultSuite : public ::testing::TestWithParam<VaultBackend> {
 protected:
  void SetUp() override;
  // A vault over the same store and service with an empty key cache, as after a restart.
  std::unique_ptr<molvex_core::KeychainVault> restarted_vault() const;
  molvex_platform::secret::ItemName key_item() const { return {service_, "master-key"}; }

  std::shared_ptr<molvex_platform::secret::SecretStore> store_;
  std::string service_;  // unique per test: items in a real keyring outlive the test
  std::unique_ptr<molvex_core::KeychainVault> vault_;
};

}  // namespace molvex_test
