// Runs against the session's Secret Service: under tests/tools/with-keyring, a private bus and an
// unlocked gnome-keyring; with MOLVEX_TEST_NO_SECRET_SERVICE set, against an unreachable bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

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
  // Nothing to unlock: the reason says no service answers, so nobody offers an unlock.
  EXPECT_TRUE(std::get<StoreError>(read).no_service);
  const auto reason = store->needs_user(item, true);
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(reason->no_service) << reason->message;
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

// The pid of the process owning the Secret Service's name on this test's private bus, if any.
std::optional<pid_t> secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Ends this bus's keyring daemon (only it: other tests run their own) and starts a new one on the
// same keyrings, as after a crash of the daemon or a new login.
void restart_keyring_daemon() {
  using namespace std::chrono_literals;
  const auto old = secret_service_pid();
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(kill(*old, SIGTERM), 0);
  for (int i = 0; i < 250 && secret_service_pid(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(secret_service_pid().has_value()) << "the old daemon kept its name";
  ASSERT_EQ(std::system("echo -n molvex-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null"), 0);
  for (int i = 0; i < 250 && !secret_service_pid(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(secret_service_pid().has_value()) << "no new daemon";
}

// libsecret keeps calling the daemon it first met; after a restart every call failed ("The name
// :1.x was not provided by any .service files") until the program itself restarted. Runs alone.
TEST(LibsecretRestart, TheStoreFollowsTheKeyringDaemonAcrossRestarts) {
  if (!std::getenv("MOLVEX_TEST_RESTART_KEYRING")) GTEST_SKIP() << "runs only in its own keyring";
  auto store = molvex_platform::secret::make_system_secret_store();
  const ItemName item{"molvex-test-restart", "master-key"};
  const std::vector<std::uint8_t> first(32, 7), second(32, 8);
  ASSERT_TRUE(std::holds_alternative<molvex_platform::secret::Done>(store->add(item, first)));

  ASSERT_NO_FATAL_FAILURE(restart_keyring_daemon());
  auto read = store->read(item);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(read))
      << store->error_text(std::get<StoreError>(read)).value_or("?");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read), first);

  ASSERT_NO_FATAL_FAILURE(restart_keyring_daemon());
  EXPECT_EQ(store->needs_user(item, false), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<molvex_platform::secret::Done>(store->update(item, second)));
  read = store->read(item);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(read));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read), second);
}

}  // namespace
}  // namespace molvex_test
