#pragma once
// Every callback the platform makes into media code, and every media thread body, runs inside this
// guard: a panic there is logged as "[media] {label}异常：{text}" and kept in the owner's error slot
// (when it has one) instead of tearing down the process.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"

namespace molvex_media {

// A mutex-guarded optional text shared between a source and its callbacks.
class TextSlot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool has_value() const {
    std::lock_guard lock(mutex_);
    return text_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

inline constexpr std::string_view kMediaLog = "molvex_media::media";

// True when body completed; false after a caught panic (logged, and stored in `slot` when given).
template <class F>
bool run_guarded(std::string_view label, TextSlot* slot, F&& body) noexcept {
  auto message = molvex_core::guarded(label, std::forward<F>(body));
  if (!message) return true;
  molvex_core::log::error(kMediaLog, "[media] {}", *message);
  if (slot) slot->set(std::move(*message));
  return false;
}

}  // namespace molvex_media
