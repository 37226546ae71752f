#pragma once
// One behaviour suite for every secret store backend; each test executable instantiates it with its
// backend's factory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/secret/secret_store.hpp"

namespace molvex_test {

struct SecretBackend {
  std::string name;
  std::function<std::shared_ptr<molvex_platform::secret::SecretStore>()> make;
};

class SecretStoreContract : public ::testing::TestWithParam<SecretBackend> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    if (!store_) GTEST_SKIP() << GetParam().name << " is not available in this run";
  }
  // A service name of this test alone: items in a real keyring outlive a single test.
  static std::string unique_service(const std::string& base);

  std::shared_ptr<molvex_platform::secret::SecretStore> store_;
};

}  // namespace molvex_test
