#include "platform/secret/secret_store.hpp"

namespace molvex_platform::secret {

void PromptCancel::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Under the mutex: whoever clears the hook afterwards knows it is no longer running.
  if (hook_) hook_();
}

bool PromptCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void PromptCancel::on_cancel(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
  if (cancelled_ && hook_) hook_();
}

}  // namespace molvex_platform::secret
