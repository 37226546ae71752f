/*
 * Tests the settings commands. Each one validates its input, changes the in-memory config, saves
 * it, and returns either an error text or an ok answer. The commands covered are the fixed
 * password, the verify mode, allowing remote control and refreshing the temp code. Alongside them
 * it tests the lenient base64 decoding of "plain:" vault values. The fixture routes passwords
 * through a KeychainVault over an in-memory secret store, so sealing and reading back happen
 * without any system keychain.
 */
#include "core/settings_ops.hpp"

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

class SettingsOpsTest : public StateFixture {
 protected:
  SettingsOpsTest() {
    // A fixed password is only ever stored sealed.
    state.store.secret_store = std::make_shared<KeychainVault>(
        "svc", std::make_shared<molvex_platform::secret::MemorySecretStore>());
  }
};

TEST_F(SettingsOpsTest, FixedPasswordRules) {
  struct Case {
    Json value;
    Json answer;
  };
  // Forty copies of a three-byte character are too long whether length counts characters or bytes,
  // so the length error comes first.
  std::string non_ascii;
  for (int i = 0; i < 40; ++i) non_ascii += "密";
  // Non-string values get the generic parameter error; "abcde" is one short and 33 characters one
  // long; the six-character Chinese password is 18 bytes, inside the range either way, so only the
  // character rule can refuse it.
  const std::vector<Case> cases = {
      {Json(123456), {{"ok", false}, {"error", "参数错误"}}},
      {Json(nullptr), {{"ok", false}, {"error", "参数错误"}}},
      {"abcde", {{"ok", false}, {"error", "固定密码需为 6-32 位"}}},
      {"abc de", {{"ok", false}, {"error", "固定密码只能包含字母、数字和英文符号"}}},
      {non_ascii, {{"ok", false}, {"error", "固定密码需为 6-32 位"}}},  // length is tested first
      {"密码密码密码", {{"ok", false}, {"error", "固定密码只能包含字母、数字和英文符号"}}},
      {std::string(33, 'x'), {{"ok", false}, {"error", "固定密码需为 6-32 位"}}},
      {"S3cret!~", {{"ok", true}}},
  };
  // The cases run in order and only the last succeeds, so that is the password read back below.
  for (const auto& c : cases) {
    EXPECT_EQ(app_set_fixed_password(state, c.value), c.answer) << c.value.dump();
  }
  EXPECT_EQ(fixed_password_plain(state.store), "S3cret!~");
  EXPECT_EQ(app_state_json(state)["hasFixedPassword"], true);
}

TEST_F(SettingsOpsTest, StoringAnyPasswordClearsTheResetRequest) {
  state.store.config.fixed_password = "enc:abcd";
  state.store.fixed_password_needs_reset = true;
  // An empty password is accepted: it clears both the stored value and the reset request.
  EXPECT_EQ(app_set_fixed_password(state, ""), (Json{{"ok", true}}));
  EXPECT_FALSE(state.store.fixed_password_needs_reset);
  EXPECT_EQ(app_state_json(state)["hasFixedPassword"], false);
  EXPECT_EQ(file()["fixedPassword"], "");
}

TEST(VaultDecodePlain, ReadsLenientBase64) {
  // A line break inside the payload is skipped; '-' and '_' are accepted; a result that is not
  // UTF-8, an empty payload or any prefix other than "plain:" all yield an empty string.
  EXPECT_EQ(vault_decode_plain("plain:c2Vj\ncmV0MQ=="), "secret1");
  EXPECT_EQ(vault_decode_plain("plain:-_8"), "");  // decodes to bytes that are not UTF-8
  EXPECT_EQ(vault_decode_plain("plain:aGk_"), "hi?");
  EXPECT_EQ(vault_decode_plain("plain:"), "");
  EXPECT_EQ(vault_decode_plain("enc:aGk="), "");
}

TEST_F(SettingsOpsTest, VerifyModeAcceptsOnlyTheThreeWords) {
  // Only exact lowercase strings are accepted: a capitalised word, a number, null and an array
  // holding a valid word are all refused.
  for (const Json& bad : {Json("Temp"), Json(1), Json(nullptr), Json::array({"both"})}) {
    EXPECT_EQ(app_set_verify_mode(state, bad), std::optional<std::string>("参数错误")) << bad.dump();
  }
  EXPECT_EQ(app_set_verify_mode(state, "both"), std::nullopt);
  EXPECT_EQ(file()["verifyMode"], "both");
}

TEST_F(SettingsOpsTest, TurningRemoteControlOffEndsPendingAndActiveSessions) {
  state.store.config.allow_remote = true;
  state.store.config.refresh_after_session = true;
  const std::string old_code = state.store.config.temp_code;
  add_incoming("active", IncomingState::active, true);
  add_incoming("pending", IncomingState::challenged);
  // The string "false" is refused before anything changes, so both sessions survive.
  EXPECT_EQ(app_set_allow_remote(state, "false"), std::optional<std::string>("参数错误"));
  EXPECT_EQ(state.incoming.size(), 2u);
  // Turning remote off ends the active session with a "host-disabled" bye, and the pending one
  // with an auth-result refusal followed by a bye.
  EXPECT_EQ(app_set_allow_remote(state, false), std::nullopt);
  EXPECT_TRUE(state.incoming.empty());
  EXPECT_EQ(file()["allowRemote"], false);
  // The code changes because an active session ended while refresh_after_session was set.
  EXPECT_NE(state.store.config.temp_code, old_code);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"type", "bye"}, {"connId", "active"}, {"reason", "host-disabled"}}));
  EXPECT_EQ(sent[1], (Json{{"type", "signal"},
                           {"connId", "pending"},
                           {"data", {{"kind", "auth-result"}, {"ok", false}, {"reason", "disabled"}}}}));
  EXPECT_EQ(sent[2], (Json{{"type", "bye"}, {"connId", "pending"}, {"reason", "disabled"}}));
  auto events = take_events();
  EXPECT_EQ(kinds(events), (std::vector<std::size_t>{kHostStop, kHostSessions, kStateChanged, kHostSessions,
                                                     kStateChanged}));
}

TEST_F(SettingsOpsTest, AFailedSaveIsReportedByEverySettingsCommand) {
  // A regular file stands where a directory is needed, so creating the data directory fails and
  // every save fails with it.
  write_file(dir.path() / "blocker", "x");
  state.store.data_dir = dir.path() / "blocker" / "sub";
  EXPECT_TRUE(app_set_verify_mode(state, "fixed").value_or("").starts_with("保存配置失败："));
  EXPECT_TRUE(app_set_allow_remote(state, true).value_or("").starts_with("保存配置失败："));
  EXPECT_TRUE(refresh_temp_code_cmd(state).value_or("").starts_with("保存配置失败："));
  // "abcdef1" passes validation, so it is the save that fails.
  Json answer = app_set_fixed_password(state, "abcdef1");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("保存配置失败："));
  EXPECT_EQ(state.store.config.verify_mode, "fixed");  // the in-memory value keeps the change
}

}  // namespace
}  // namespace molvex_core
