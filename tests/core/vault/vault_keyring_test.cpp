// The vault over the session's Secret Service, run under tests/tools/with-keyring.
#include <gtest/gtest.h>

#include "platform/secret/secret_store.hpp"
#include "tests/core/vault/vault_suite.hpp"

namespace molvex_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Keyring, VaultSuite,
                         ::testing::Values(VaultBackend{"libsecret", [] {
                           return molvex_platform::secret::make_system_secret_store();
                         }, std::chrono::seconds(30)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace molvex_test
