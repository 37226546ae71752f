/*
 * Runs the KeychainVault checks against whatever secret store the suite parameter builds. SetUp
 * gives every test its own service name and a vault on it, and restarted_vault opens a second
 * vault on the same service and store to stand for a restart. A sealed text is the kc: prefix plus
 * base64 of a blob: a 12-byte nonce, the sealed password bytes and a 16-byte tag. The tests alter
 * that blob directly to check that open refuses anything not sealed with the same key, prefix and
 * device.
 */
#include "tests/core/vault/vault_suite.hpp"

#include <unistd.h>

#include <variant>
#include <vector>

#include "core/base/base64.hpp"
#include "tests/core/log_capture.hpp"

namespace molvex_test {
namespace {

using molvex_core::base64_decode_lenient;
using molvex_core::base64_encode;
using molvex_core::KeychainVault;
using molvex_platform::secret::Done;
using molvex_platform::secret::NotFound;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDevice = "123456789";
constexpr const char* kOtherDevice = "987654321";

// Drops the three-character prefix and decodes leniently, giving the raw blob; kc_text does the
// reverse so altered blobs can be wrapped again.
Bytes blob_of(const std::string& sealed) { return base64_decode_lenient(sealed.substr(3)); }
std::string kc_text(const Bytes& blob) { return "kc:" + base64_encode(blob); }

}  // namespace

void VaultSuite::SetUp() {
  store_ = GetParam().make();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Test name and process id make the service unique, so tests and concurrent runs never share a
  // key item in a real keyring.
  service_ = std::string(molvex_core::kVaultServiceName) + " " + info->name() + " " + std::to_string(::getpid());
  vault_ = std::make_unique<KeychainVault>(service_, store_, GetParam().wait_limit);
}

std::unique_ptr<KeychainVault> VaultSuite::restarted_vault() const {
  return std::make_unique<KeychainVault>(service_, store_, GetParam().wait_limit);
}

TEST_P(VaultSuite, SealedPasswordsOpenBackForTheirDevice) {
  const std::string passwords[] = {"", "abc123!", "密码 with spaces", std::string(1000, 'x'),
                                   std::string("nul\0inside", 10)};
  for (const auto& password : passwords) {
    auto sealed = vault_->seal(kDevice, password);
    ASSERT_TRUE(sealed) << password;
    EXPECT_TRUE(sealed->starts_with("kc:"));
    // Nonce, password bytes and tag add up, so the 7-byte abc123! gives 35 bytes.
    EXPECT_EQ(blob_of(*sealed).size(), 12 + password.size() + 16);
    EXPECT_EQ(vault_->open(kDevice, *sealed), password);
  }
  // The empty password: exactly 28 bytes, i.e. 40 base64 characters.
  EXPECT_EQ(vault_->seal(kDevice, "")->size(), 3u + 40u);
}

TEST_P(VaultSuite, SealingTwiceGivesTwoTextsThatBothOpen) {
  auto a = vault_->seal(kDevice, "same");
  auto b = vault_->seal(kDevice, "same");
  ASSERT_TRUE(a && b);
  // The texts differ, so each seal draws fresh randomness, yet both open to the same password.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(vault_->open(kDevice, *a), "same");
  EXPECT_EQ(vault_->open(kDevice, *b), "same");
}

TEST_P(VaultSuite, ReadableSpellingsOfAValidTextStillOpen) {
  const std::string sealed = *vault_->seal(kDevice, "pw-123456");
  std::string url_safe = sealed, broken = sealed, unpadded = sealed;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Starting at 8 keeps the prefix intact. Each step of 9 skips the two inserted characters, so a
  // line break falls after every 7 further characters.
  for (std::size_t i = 8; i < broken.size(); i += 9) broken.insert(i, "\r\n");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  for (const auto& text : {url_safe, broken, unpadded}) EXPECT_EQ(vault_->open(kDevice, text), "pw-123456") << text;
}

TEST_P(VaultSuite, AlteredForeignOrMalformedTextsDoNotOpen) {
  const std::string sealed = *vault_->seal(kDevice, "secret");
  const Bytes blob = blob_of(sealed);
  KeychainVault foreign(service_ + " other", store_);
  struct Case {
    std::string text;
    const char* why;
  };
  std::vector<Case> cases = {
      {"KC:" + sealed.substr(3), "prefix in upper case"},
      {"Kc:" + sealed.substr(3), "prefix in mixed case"},
      {sealed.substr(3), "no prefix"},
      {"kc", "shorter than the prefix"},
      {"kc:", "prefix alone"},
      {"", "empty"},
      {"kc:!!!! not base64 at all ????", "garbage"},
      {kc_text(Bytes(blob.begin(), blob.begin() + 27)), "blob of 27 bytes"},
      {kc_text(Bytes(blob.begin(), blob.end() - 1)), "last tag byte cut"},
      {kc_text(Bytes(blob.begin() + 1, blob.end())), "first nonce byte cut"},
      {kc_text(Bytes(blob.size(), 0)), "all zero blob"},
      {*foreign.seal(kDevice, "secret"), "sealed under another key"},
  };
  // Flipping one bit at each blob position covers nonce, ciphertext and tag, so every byte is
  // shown to be authenticated.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes flipped = blob;
    flipped[i] ^= 0x01;
    cases.push_back({kc_text(flipped), "one bit changed"});
  }
  for (const auto& c : cases) EXPECT_EQ(vault_->open(kDevice, c.text), std::nullopt) << c.why << ": " << c.text;
  // The device id takes part in sealing, so the same text fails for another device or an empty
  // one.
  EXPECT_EQ(vault_->open(kOtherDevice, sealed), std::nullopt) << "sealed for another device";
  EXPECT_EQ(vault_->open("", sealed), std::nullopt) << "no device";
  EXPECT_EQ(vault_->open(kDevice, sealed), "secret") << "the original still opens";
}

TEST_P(VaultSuite, PlaintextThatIsNotUtf8DoesNotOpen) {
  // Sealing accepts any bytes; only open requires the recovered plaintext to be valid UTF-8.
  auto sealed = vault_->seal(kDevice, "\xff\xfe bad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(vault_->open(kDevice, *sealed), std::nullopt);
}

TEST_P(VaultSuite, OpeningNeverCreatesAKeyButSealingDoesOnceForGood) {
  KeychainVault elsewhere(service_ + " elsewhere", store_);
  const std::string from_elsewhere = *elsewhere.seal(kDevice, "pw");
  EXPECT_EQ(vault_->open(kDevice, from_elsewhere), std::nullopt);
  // The failed open left the store without a key item for this service.
  EXPECT_TRUE(std::holds_alternative<NotFound>(store_->read(key_item())));

  const std::string sealed = *vault_->seal(kDevice, "pw");
  auto item = store_->read(key_item());
  ASSERT_TRUE(std::holds_alternative<Bytes>(item));
  const Bytes key = std::get<Bytes>(item);
  EXPECT_EQ(key.size(), 32u);

  ASSERT_TRUE(vault_->seal(kDevice, "again"));
  // The key read before the second seal is still the one stored, so sealing creates a key only
  // when none of the right length exists.
  EXPECT_EQ(std::get<Bytes>(store_->read(key_item())), key) << "the key is not replaced";
  EXPECT_EQ(restarted_vault()->open(kDevice, sealed), "pw") << "a restart reads the same key";
}

TEST_P(VaultSuite, KeyOfTheWrongLengthIsIgnoredThenReplaced) {
  // A 16-byte key is planted under this vault's own item before anything is sealed.
  ASSERT_TRUE(std::holds_alternative<Done>(store_->add(key_item(), Bytes(16, 0x42))));
  // Any well-formed text: with only a short key in the store there is nothing to open it with.
  KeychainVault elsewhere(service_ + " elsewhere", store_);
  LogCapture log;
  EXPECT_EQ(vault_->open(kDevice, *elsewhere.seal(kDevice, "pw")), std::nullopt);
  // open logs a warning about the wrong key length and refuses, rather than using or replacing the
  // item.
  EXPECT_NE(log.text().find(" WARN [vault] 钥匙串里的主密钥长度不对，忽略\n"), std::string::npos) << log.text();
  EXPECT_EQ(std::get<Bytes>(store_->read(key_item())).size(), 16u) << "opening leaves the item alone";

  // Sealing, unlike opening, replaces the wrong-length item with a fresh 32-byte key.
  const std::string sealed = *vault_->seal(kDevice, "pw");
  EXPECT_EQ(std::get<Bytes>(store_->read(key_item())).size(), 32u);
  EXPECT_EQ(restarted_vault()->open(kDevice, sealed), "pw");
}

// The general pair, as another kind of secret will use it: its own prefix and associated data.
TEST_P(VaultSuite, OtherPrefixesSealAndOpenOnlyAsThemselves) {
  // seal_with takes the prefix, the associated data and the plaintext; open_with must be given the
  // same prefix and associated data to succeed.
  auto sealed = vault_->seal_with("fp:", "fixed-password", "hunter22");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("fp:"));
  EXPECT_EQ(vault_->open_with("fp:", "fixed-password", *sealed), "hunter22");
  EXPECT_EQ(vault_->open(kDevice, *sealed), std::nullopt) << "not a saved device password";
  EXPECT_EQ(vault_->open_with("fp:", kDevice, *sealed), std::nullopt) << "other associated data";
  // An empty prefix is refused on sealing, and opening with an empty prefix fails too.
  EXPECT_EQ(vault_->seal_with("", "fixed-password", "x"), std::nullopt) << "an empty prefix is refused";
  EXPECT_EQ(vault_->open_with("", "fixed-password", sealed->substr(3)), std::nullopt);
}

}  // namespace molvex_test
