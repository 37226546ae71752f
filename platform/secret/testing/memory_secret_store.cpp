/*
 * Implements the test store behind one mutex_ that every method takes. Each read, add and update
 * goes through count_and_check, which tallies the call, counts a shown prompt while needs_user_ is
 * set, and returns any injected failure before items_ is touched. ask_user blocks on prompt_cv_
 * until answer_prompt, answer_prompts_with or the PromptCancel hook wakes it, and wait_for_prompt
 * lets a test thread block until that prompt is open before answering it.
 */
#include "platform/secret/testing/memory_secret_store.hpp"

namespace molvex_platform::secret {

// The caller holds mutex_. An injected failure still counts the call and the prompt, but it
// returns before the map is used, so the item stays as it was.
std::optional<StoreError> MemorySecretStore::count_and_check(Op op) {
  ++calls_[op];
  if (needs_user_) ++prompts_;
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

ReadResult MemorySecretStore::read(const ItemName& item) {
  std::lock_guard lock(mutex_);
  if (auto e = count_and_check(Op::read)) return *e;
  auto it = items_.find(key(item));
  if (it == items_.end()) return NotFound{};
  return it->second;
}

AddResult MemorySecretStore::add(const ItemName& item, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (auto e = count_and_check(Op::add)) return *e;
  // try_emplace builds the byte vector only when the key is absent, so an existing item keeps its
  // old bytes.
  auto [it, inserted] = items_.try_emplace(key(item), data.begin(), data.end());
  if (!inserted) return Duplicate{};
  return Done{};
}

UpdateResult MemorySecretStore::update(const ItemName& item, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (auto e = count_and_check(Op::update)) return *e;
  auto it = items_.find(key(item));
  if (it == items_.end()) return NotFound{};
  it->second.assign(data.begin(), data.end());
  return Done{};
}

std::optional<std::string> MemorySecretStore::error_text(const StoreError& error) const {
  if (error.message.empty()) return std::nullopt;
  return error.message;
}

std::optional<StoreError> MemorySecretStore::needs_user(const ItemName&, bool) {
  std::lock_guard lock(mutex_);
  return needs_user_;
}

void MemorySecretStore::require_user(std::optional<StoreError> reason) {
  std::lock_guard lock(mutex_);
  needs_user_ = std::move(reason);
}

PromptResult MemorySecretStore::ask_user(const ItemName&, bool, PromptCancel& cancel) {
  // The hook captures this stack variable by reference, so the hook must be cleared before the
  // function returns.
  bool withdrawn = false;  // guarded by mutex_
  // Before the lock: a cancel that came first runs the hook at once.
  cancel.on_cancel([this, &withdrawn] {
    std::lock_guard inner(mutex_);
    withdrawn = true;
    prompt_cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  ++prompts_;
  prompt_open_ = true;
  prompt_cv_.notify_all();
  prompt_cv_.wait(lock, [&] { return withdrawn || answer_ || auto_answer_; });
  // Withdrawal beats answer_, which beats auto_answer_. For example, answer_ false with
  // auto_answer_ true gives refused. Only answer_ is consumed; auto_answer_ stays for later
  // prompts.
  const std::optional<bool> answer = withdrawn ? std::nullopt : answer_ ? answer_ : auto_answer_;
  answer_.reset();
  prompt_open_ = false;
  // An unlock ends the locked state: needs_user then answers none, and the counted operations stop
  // counting prompts.
  if (answer == true) needs_user_.reset();
  lock.unlock();
  // This runs after unlocking because cancel() runs the hook under PromptCancel's lock while the
  // hook takes mutex_. After this call, the hook no longer refers to withdrawn.
  cancel.on_cancel({});
  if (!answer) return PromptEnd::withdrawn;
  return *answer ? PromptEnd::done : PromptEnd::refused;
}

void MemorySecretStore::answer_prompt(bool unlock) {
  std::lock_guard lock(mutex_);
  answer_ = unlock;
  prompt_cv_.notify_all();
}

void MemorySecretStore::answer_prompts_with(std::optional<bool> unlock) {
  std::lock_guard lock(mutex_);
  auto_answer_ = unlock;
  prompt_cv_.notify_all();
}

bool MemorySecretStore::prompt_open() const {
  std::lock_guard lock(mutex_);
  return prompt_open_;
}

bool MemorySecretStore::wait_for_prompt(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return prompt_cv_.wait_for(lock, limit, [&] { return prompt_open_; });
}

int MemorySecretStore::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

void MemorySecretStore::fail(Op op, std::optional<StoreError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

void MemorySecretStore::put(const ItemName& item, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  items_[key(item)] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> MemorySecretStore::get(const ItemName& item) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key(item));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::erase(const ItemName& item) {
  std::lock_guard lock(mutex_);
  items_.erase(key(item));
}

int MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace molvex_platform::secret
