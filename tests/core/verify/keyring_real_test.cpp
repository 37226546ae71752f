// The keyring scenarios against a real gnome-keyring, locked with the Secret Service's Lock call, its
// prompts shown by gcr-prompter on a private X display and answered with xdotool as a person would.
// Run under tests/tools/with-xvfb and tests/tools/with-keyring (login keyring password below).
#include <gio/gio.h>

#include <cstdio>
#include <future>

#include "core/keyring_unlock.hpp"
#include "core/settings_ops.hpp"
#include "core/shell_commands.hpp"
#include "core/testing/loopback_relay.hpp"
#include "core/vault.hpp"
#include "platform/secret/secret_store.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/verify/keyring_steps.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {

INSTANTIATE_TEST_SUITE_P(Relay, VerifyScenario,
                         ::testing::Values(TransportFactory{"Loopback", [] { return std::make_unique<LoopbackRelay>(); }}),
                         VerifyScenario::name_of);

namespace {

constexpr const char* kLoginPassword = "molvex-test";  // tests/tools/with-keyring

// One call to the session's Secret Service (or the bus itself); the reply, or null.
GVariant* bus_call(const char* dest, const char* path, const char* interface, const char* method, GVariant* args,
                   const char* reply) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, dest, path, interface, method, args, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  return out;
}

// The one text of a reply such as "(s)" or "(o)"; empty for none.
std::string text_of(GVariant* reply) {
  if (!reply) return {};
  GVariant* child = g_variant_get_child_value(reply, 0);
  std::string out = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  g_variant_unref(reply);
  return out;
}

std::string default_keyring() {
  return text_of(bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "ReadAlias", g_variant_new("(s)", "default"), "(o)"));
}

bool lock_keyring() {
  const std::string path = default_keyring();
  const gchar* paths[] = {path.c_str()};
  GVariant* r = bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool keyring_locked() {
  GVariant* r = bus_call("org.freedesktop.secrets", default_keyring().c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (!r) return false;
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(r);
  return locked;
}

// The daemon's unique bus name: the same one before and after means it did not go down.
std::string keyring_daemon() {
  return text_of(bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          g_variant_new("(s)", "org.freedesktop.secrets"), "(s)"));
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Visible windows of the keyring's prompter on this display.
bool prompt_visible() { return !run("xdotool search --onlyvisible --classname gcr-prompter 2>/dev/null").empty(); }

void answer_prompt(const char* password) {
  run(std::string("xdotool type --delay 40 '") + password + "' && xdotool key Return");
}

std::shared_ptr<KeychainVault> real_vault() {
  // The program's own wait is 2 s; a loaded machine may take longer for a first answer.
  return std::make_shared<KeychainVault>(std::string(kVaultServiceName), molvex_platform::secret::make_system_secret_store(),
                                         std::chrono::seconds(30));
}

// What the cores logged, printed when the test has failed.
struct ShowLogOnFailure {
  const molvex_test::LogCapture& log;
  ~ShowLogOnFailure() {
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", log.text().c_str());
  }
};

// Bounded waits for what a person would see on the display.
bool prompt_shows() { return eventually(prompt_visible); }
bool prompt_gone() { return eventually([] { return !prompt_visible(); }); }

}  // namespace

// The host started with its keyring locked (a restart along with the daemon is in
// tests/e2e/keyring_test.sh): it shows the fixed password unavailable and asks nothing; a viewer
// typing it gets its own reason; the unlock asked from the window shows the keyring's prompt, and
// once it is answered the fixed password lets the viewer in.
TEST_P(VerifyScenario, RealKeyringLockedAtStartThenUnlockedFromTheWindow) {
  molvex_test::LogCapture log;
  const ShowLogOnFailure show{log};
  host_config["fixedPassword"] = sealed_fixed_password(std::move(*real_vault()));
  ASSERT_NE(host_config["fixedPassword"], "");
  ASSERT_TRUE(lock_keyring());
  ASSERT_TRUE(keyring_locked());
  host_secret_store = [] { return real_vault(); };
  start("both");
  const Core host = cores->core(kHost);
  ASSERT_TRUE(host_shows(host, true, "offer"));
  // Nothing asked on its own: no prompter was started, let alone shown.
  EXPECT_FALSE(eventually(prompt_visible, std::chrono::seconds(2)));

  const std::string first = connect();
  ASSERT_EQ(page_kinds(first, "challenge").size(), 1u);
  EXPECT_EQ(page_kinds(first, "challenge")[0]["fixedUnavailable"], true);
  submit(first, kFixedPassword);
  EXPECT_EQ(page_kinds(first, "auth-result"),
            (std::vector<Json>{{{"kind", "auth-result"}, {"ok", false}, {"reason", "fixed-unavailable"}, {"tempOffered", true}}}));
  EXPECT_TRUE(signals_of(kViewer, "auth").empty());
  cmd_viewer_close(cores->core(kViewer), first, Json("user-cancel"));
  on_viewer_destroyed(cores->core(kViewer), first);
  ASSERT_TRUE(cores->settle());
  ASSERT_TRUE(host_shows(host, true, "offer"));

  auto unlocked = std::async(std::launch::async, [host] { return cmd_unlock_keyring(host); });
  ASSERT_TRUE(prompt_shows());
  EXPECT_EQ(state_snapshot_and_flush(host)["keyringUnlock"], "prompting");
  answer_prompt(kLoginPassword);
  ASSERT_EQ(unlocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(unlocked.get(), (Json{{"ok", true}}));
  EXPECT_FALSE(keyring_locked());
  EXPECT_TRUE(host_shows(host, false, nullptr));

  const std::string second = connect();
  EXPECT_FALSE(page_kinds(second, "challenge").at(0).contains("fixedUnavailable"));
  submit(second, kFixedPassword);
  EXPECT_EQ(viewer_state(second), OutgoingState::active);
}

// The prompt is closed when a session starts, the way its user would close it: the daemon stays up
// and the keyring stays locked.
TEST_P(VerifyScenario, RealKeyringPromptIsClosedWhenASessionStarts) {
  molvex_test::LogCapture log;
  const ShowLogOnFailure show{log};
  host_config["fixedPassword"] = sealed_fixed_password(std::move(*real_vault()));
  ASSERT_TRUE(lock_keyring());
  host_secret_store = [] { return real_vault(); };
  start("both");
  const Core host = cores->core(kHost);
  ASSERT_TRUE(host_shows(host, true, "offer"));
  const std::string daemon = keyring_daemon();
  ASSERT_FALSE(daemon.empty());

  auto unlocked = std::async(std::launch::async, [host] { return cmd_unlock_keyring(host); });
  ASSERT_TRUE(prompt_shows());
  const std::string label = connect();
  ASSERT_EQ(unlocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(unlocked.get(), (Json{{"ok", false}, {"error", kKeyringWithdrawnForRequest}}));
  EXPECT_TRUE(prompt_gone());
  EXPECT_EQ(keyring_daemon(), daemon);
  EXPECT_TRUE(keyring_locked());
  EXPECT_EQ(state_snapshot_and_flush(host)["keyringUnlock"], "request");
  EXPECT_EQ(page_kinds(label, "challenge").size(), 1u);
}

}  // namespace molvex_core::testing
