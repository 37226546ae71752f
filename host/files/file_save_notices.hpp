#pragma once
// When the host's own user is told that a received file could not be saved: every kind of problem
// (a full disk, a read-only or forbidden folder, a disk error) at its first failure, then at most
// once in a while, so that a viewer sending many files to a full disk brings one notice, not one a
// file, while a new failure after the problem went away, or of another kind, is told again. A file
// saved since means the problem went away. On the caller's clock.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/file_not_saved.hpp"

namespace molvex_host {

inline constexpr std::chrono::seconds kSaveNoticeSpacing{10};

class SaveFailureNotices {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Whether to tell the host's user of this failure now.
  bool admit(molvex_core::FileSaveProblem problem, Instant now) {
    auto& told = told_[static_cast<std::size_t>(problem)];
    if (told && now - *told < kSaveNoticeSpacing) return false;
    told = now;
    return true;
  }
  void saved() { told_ = {}; }

 private:
  std::array<std::optional<Instant>, molvex_core::kFileSaveProblems> told_{};
};

}  // namespace molvex_host
