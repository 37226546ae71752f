// The vault over the in-memory secret store: the shared suite, plus the failure paths and call counts
// that only the in-memory store can force and observe.
#include "core/vault.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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

// The shared suite runs once here, over a fresh in-memory store from the lambda; the name
// generator labels the instance with the backend's name field, so these tests are listed under
// "memory".
INSTANTIATE_TEST_SUITE_P(Memory, VaultSuite,
                         ::testing::Values(VaultBackend{"memory", [] { return std::make_shared<MemorySecretStore>(); }}),
                         [](const auto& info) { return info.param.name; });

// Fixture with its own store and a vault over service "svc"; item_ is the key item that vault
// reads and writes, the same name VaultSuite::key_item builds for its service.
class VaultMemory : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  // store_ is declared above vault_, so it is already built when the vault takes it.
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
  // One seal, then three seals and three opens: the store sees one read (finding nothing) and one
  // add, and the other six calls use the cached key.
  EXPECT_EQ(store_->calls(Op::read), 1);
  EXPECT_EQ(store_->calls(Op::add), 1);
  EXPECT_EQ(store_->calls(Op::update), 0);
}

TEST_F(VaultMemory, ConcurrentFirstSealsCreateOneKey) {
  std::vector<std::string> texts(8);
  {
    // The jthreads join when this block closes, so every entry of texts is written before the
    // counts are checked.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t) {
      // value_or("") turns a failed seal into an empty text, which then fails the open check below
      // instead of dereferencing nothing.
      threads.emplace_back([&, t] { texts[t] = vault_.seal("123456789", "pw").value_or(""); });
    }
  }
  // One add and one read across eight racing first seals: the first key load is shared by every
  // thread that asks for it.
  EXPECT_EQ(store_->calls(Op::add), 1);
  EXPECT_EQ(store_->calls(Op::read), 1);
  for (const auto& text : texts) EXPECT_EQ(vault_.open("123456789", text), "pw");
}

TEST_F(VaultMemory, UnreadableKeyIsNeverReplacedAndTheNextCallRetries) {
  store_->put(item_, Bytes(32, 7));
  // A separate vault seals with the planted 32-byte key, so vault_'s own cache is still empty and
  // its first call must read the store.
  const std::string sealed = *KeychainVault("svc", store_).seal("123456789", "pw");

  struct Case {
    StoreError error;
    const char* logged;
  };
  // Each case pairs a read error with the warning it logs; the second has no text, so the message
  // falls back to the error code.
  const Case cases[] = {
      {{-25308, "User interaction is not allowed."}, "读钥匙串失败（User interaction is not allowed.），不使用保存的密码"},
      {{5, ""}, "读钥匙串失败（error code 5），不使用保存的密码"},  // no text for the code
  };
  for (const auto& c : cases) {
    // Every read fails with this error until fail is called again with std::nullopt.
    store_->fail(Op::read, c.error);
    LogCapture log;
    EXPECT_EQ(vault_.open("123456789", sealed), std::nullopt);
    // A failed read makes seal refuse as well, rather than writing a fresh key over the one it
    // could not read.
    EXPECT_EQ(vault_.seal("123456789", "pw"), std::nullopt);
    EXPECT_NE(log.text().find(std::string(" WARN [vault] ") + c.logged + "\n"), std::string::npos) << log.text();
  }
  // Neither error led to a write, and the planted bytes are still there.
  EXPECT_EQ(store_->calls(Op::add), 0);
  EXPECT_EQ(store_->calls(Op::update), 0);
  EXPECT_EQ(store_->get(item_), Bytes(32, 7));

  store_->fail(Op::read, std::nullopt);
  // With reads working again, this open succeeds, so the failed reads cached nothing.
  EXPECT_EQ(vault_.open("123456789", sealed), "pw");
}

TEST_F(VaultMemory, KeyThatCannotBeWrittenIsNotUsed) {
  struct Case {
    std::optional<Bytes> existing;  // what the store holds before sealing
    Op failing;
    const char* logged;
  };
  // Both write paths: add when the store holds no key, and update when it holds a 16-byte key,
  // which is too short to keep and so is replaced.
  const Case cases[] = {
      {std::nullopt, Op::add, "写钥匙串失败（error code -25308），不保存密码"},
      {Bytes(16, 1), Op::update, "写钥匙串失败（error code -25308），不保存密码"},  // replacing a short key
  };
  for (const auto& c : cases) {
    // A fresh store and vault per case, so no cached key or call count carries over between cases.
    auto store = std::make_shared<MemorySecretStore>();
    KeychainVault vault("svc", store);
    if (c.existing) store->put(item_, *c.existing);
    store->fail(c.failing, StoreError{-25308, ""});
    LogCapture log;
    EXPECT_EQ(vault.seal("123456789", "pw"), std::nullopt);
    EXPECT_NE(log.text().find(std::string(" WARN [vault] ") + c.logged + "\n"), std::string::npos) << log.text();
    // After the failed write the store holds exactly what it held before: nothing, or the 16-byte
    // key.
    EXPECT_EQ(store->get(item_), c.existing);

    store->fail(c.failing, std::nullopt);
    auto sealed = vault.seal("123456789", "pw");
    ASSERT_TRUE(sealed) << "a failed attempt leaves the cache empty; the next one retries";
    // With writes working again, the retried seal stores a full 32-byte key.
    EXPECT_EQ(store->get(item_)->size(), 32u);
    EXPECT_EQ(vault.open("123456789", *sealed), "pw");
  }
}

// A keychain whose reads wait until the test lets them through, as the Secret Service does while it
// shows an unlock prompt.
class StalledKeychain final : public molvex_platform::secret::SecretStore {
 public:
  explicit StalledKeychain(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}
  molvex_platform::secret::ReadResult read(const ItemName& item) override {
    std::unique_lock lock(mutex_);
    // Blocks until release sets released_; the predicate copes with spurious wakeups and with a
    // release that came before this wait.
    released_cv_.wait(lock, [&] { return released_; });
    // The lock is dropped before delegating, so release is never held up behind an inner read.
    lock.unlock();
    return inner_->read(item);
  }
  molvex_platform::secret::AddResult add(const ItemName& item, std::span<const std::uint8_t> data) override {
    return inner_->add(item, data);
  }
  molvex_platform::secret::UpdateResult update(const ItemName& item, std::span<const std::uint8_t> data) override {
    return inner_->update(item, data);
  }
  std::optional<std::string> error_text(const StoreError& error) const override { return inner_->error_text(error); }
  // released_ never goes back to false, so this wakes every blocked read and lets all later reads
  // through at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::shared_ptr<MemorySecretStore> inner_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST_F(VaultMemory, OpenTellsAMissingOrUnavailableKeyFromATextThatIsBad) {
  using molvex_core::OpenFailure;
  using molvex_core::OpenResult;
  // Sealed under another service and another store, so vault_'s store has no key item for "svc".
  const std::string sealed = *KeychainVault("other", std::make_shared<MemorySecretStore>()).seal("123456789", "pw");
  // No key item yet: the text may open once the key is back, so it is not called bad.
  EXPECT_EQ(vault_.open_saved("123456789", sealed), OpenResult(OpenFailure::key_missing));
  store_->fail(Op::read, StoreError{-25308, "locked"});
  // A failing read is reported as key_unavailable, not as a bad text.
  EXPECT_EQ(vault_.open_saved("123456789", sealed), OpenResult(OpenFailure::key_unavailable));
  store_->fail(Op::read, std::nullopt);
  ASSERT_TRUE(vault_.seal("123456789", "mine"));  // makes this vault's own key
  // Now vault_ has a key of its own, and the text sealed with a different key is unreadable.
  EXPECT_EQ(vault_.open_saved("123456789", sealed), OpenResult(OpenFailure::unreadable)) << "another key";
  // A text without the "kc:" prefix is unreadable, and so is one whose payload is too short to
  // hold a sealed value.
  EXPECT_EQ(vault_.open_saved("123456789", "dpapi:QUJDRA=="), OpenResult(OpenFailure::unreadable));
  EXPECT_EQ(vault_.open_saved("123456789", "kc:QUJD"), OpenResult(OpenFailure::unreadable)) << "too short";
}

TEST(VaultStalled, AKeychainThatDoesNotAnswerIsWaitedForOnlyUpToTheLimit) {
  auto memory = std::make_shared<MemorySecretStore>();
  // The key is created in the memory store here, before the stalling wrapper is put in front of
  // it.
  const std::string sealed = *KeychainVault("svc", memory).seal("123456789", "pw");
  auto keychain = std::make_shared<StalledKeychain>(memory);
  // With a 100 ms limit, each call gives up on the blocked read after that long.
  KeychainVault vault("svc", keychain, std::chrono::milliseconds(100));
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(vault.open_saved("123456789", sealed), molvex_core::OpenResult(molvex_core::OpenFailure::key_unavailable));
  EXPECT_EQ(vault.seal("123456789", "pw"), std::nullopt);
  // Bounded by the limit, not by the prompt (generous for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The timeout is logged as a warning.
  EXPECT_NE(log.text().find("钥匙串没有及时响应"), std::string::npos) << log.text();

  // The stalled load still ends, tells whoever waits for it, and fills the cache.
  std::promise<void> done;
  // The callback fulfils the promise once the pending load finishes.
  vault.warm_up(false, [&] { done.set_value(); });
  // Releasing the stalled read lets the blocked load complete and fill the cache.
  keychain->release();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(vault.open("123456789", sealed), "pw");
  // The stalled vault found the existing key and never added one.
  EXPECT_EQ(memory->calls(Op::add), 1) << "only the first vault made a key";
}

// A locked keyring: loads never ask, they fail at once and say so; only ask_to_unlock shows the
// keyring's prompt, one at a time, and its end is reported once, off the caller's thread.
TEST_F(VaultMemory, OnlyAnExplicitAskShowsTheKeyringPrompt) {
  using molvex_core::KeyringState;
  using molvex_core::UnlockOutcome;
  const std::string sealed = *KeychainVault("svc", store_).seal("123456789", "pw");
  // From here, reads fail at once with this error unless the user is asked; loads never ask, so
  // prompts stays at 0.
  store_->require_user(StoreError{1001, "密钥环已锁定"});
  // Before any load the vault does not know the keyring's state; after the failed loads below it
  // reports it as locked.
  EXPECT_EQ(vault_.keyring_state(), KeyringState::unknown);
  EXPECT_EQ(vault_.open("123456789", sealed), std::nullopt);
  EXPECT_EQ(vault_.seal("123456789", "pw"), std::nullopt);
  EXPECT_EQ(store_->prompts(), 0);
  EXPECT_EQ(vault_.keyring_state(), KeyringState::locked);

  struct Case {
    const char* name;
    std::function<void()> answer;
    UnlockOutcome outcome;
    KeyringState after;
  };
  // The cases run in order on the same vault: the last one unlocks, which lets the final open
  // succeed.
  const Case cases[] = {
      {"refused", [&] { store_->answer_prompt(false); }, UnlockOutcome::refused, KeyringState::locked},
      {"withdrawn", [&] { vault_.withdraw_unlock(); }, UnlockOutcome::withdrawn, KeyringState::locked},
      {"unlocked", [&] { store_->answer_prompt(true); }, UnlockOutcome::unlocked, KeyringState::usable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::pair<UnlockOutcome, std::thread::id>> ended;
    // The callback records the outcome and the thread that reported it.
    ASSERT_TRUE(vault_.ask_to_unlock([&](UnlockOutcome o) { ended.set_value({o, std::this_thread::get_id()}); }));
    // Waiting until the prompt is up makes sure the second ask below overlaps a prompt that is
    // already showing.
    ASSERT_TRUE(store_->wait_for_prompt(std::chrono::seconds(30)));
    // A second ask while the prompt is open returns false and never calls its callback.
    EXPECT_FALSE(vault_.ask_to_unlock([](UnlockOutcome) { ADD_FAILURE() << "a second prompt"; }));
    c.answer();
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [outcome, thread] = done.get();
    EXPECT_EQ(outcome, c.outcome);
    // The outcome arrives on another thread, not the caller's.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(vault_.keyring_state(), c.after);
  }
  // One prompt per case: three in all.
  EXPECT_EQ(store_->prompts(), 3);
  EXPECT_EQ(vault_.open("123456789", sealed), "pw");
}

// The vault used when there is no secret store: it reports itself unavailable, refuses to seal or
// open, and calls any saved text key_unavailable rather than bad.
TEST(NoSecretStore, SealsAndOpensNothing) {
  molvex_core::NoSecretStore store;
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.seal("123456789", "pw"), std::nullopt);
  EXPECT_EQ(store.open("123456789", "kc:AAAA"), std::nullopt);
  EXPECT_EQ(store.open_saved("123456789", "kc:AAAA"),
            molvex_core::OpenResult(molvex_core::OpenFailure::key_unavailable));
}

}  // namespace
}  // namespace molvex_test
