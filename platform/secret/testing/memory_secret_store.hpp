#pragma once
// An in-memory secret store for tests: items in a map, per-operation failure switches and call counts,
// so error paths and "created once" can be checked without a Secret Service.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/secret/secret_store.hpp"

namespace molvex_platform::secret {

class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { read, add, update };

  ReadResult read(const ItemName& item) override;
  AddResult add(const ItemName& item, std::span<const std::uint8_t> data) override;
  UpdateResult update(const ItemName& item, std::span<const std::uint8_t> data) override;
  // The error's message, or none when it is empty (as a backend without a text for a code).
  std::optional<std::string> error_text(const StoreError& error) const override;
  std::optional<StoreError> needs_user(const ItemName& item, bool create) override;
  // Shows a prompt (counted with prompts()) and waits for answer_prompt, the auto answer, or cancel.
  PromptResult ask_user(const ItemName& item, bool create, PromptCancel& cancel) override;

  // While set, the store acts as a locked or missing keyring: needs_user answers this reason, and
  // each read, add or update counts as a dialog shown to the user (who then answers it).
  void require_user(std::optional<StoreError> reason);
  int prompts() const;
  // The user's answer to the prompt that is open or the next one: true unlocks (needs_user then
  // answers nothing), false refuses.
  void answer_prompt(bool unlock);
  // Every later prompt is answered at once this way; none: prompts wait for answer_prompt.
  void answer_prompts_with(std::optional<bool> unlock);
  bool prompt_open() const;
  // Waits (bounded) until a prompt is open; true when one is.
  bool wait_for_prompt(std::chrono::milliseconds limit) const;

  // While set, every call of op fails with this error and changes nothing; none clears it.
  void fail(Op op, std::optional<StoreError> error);
  // Direct access to the items, outside the counted operations.
  void put(const ItemName& item, std::vector<std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> get(const ItemName& item) const;
  void erase(const ItemName& item);
  int calls(Op op) const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(const ItemName& item) { return {item.service, item.account}; }
  std::optional<StoreError> count_and_check(Op op);

  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>> items_;
  std::map<Op, StoreError> failures_;
  std::map<Op, int> calls_;
  std::optional<StoreError> needs_user_;
  int prompts_ = 0;
  mutable std::condition_variable prompt_cv_;
  bool prompt_open_ = false;
  std::optional<bool> answer_;       // for the open or next prompt
  std::optional<bool> auto_answer_;  // for every prompt
};

}  // namespace molvex_platform::secret
