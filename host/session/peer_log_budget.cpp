/*
 * Counts peer-caused log lines in one-minute windows under a mutex, so callers on any thread share
 * one allowance.
 */
#include "host/session/peer_log_budget.hpp"

#include "core/base/log.hpp"

namespace molvex_host {
namespace {
constexpr std::string_view kPeerLogBudgetLog = "molvex_host::log";
}

bool PeerLogBudget::allow(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A window opens at the first call, and again at the first call a minute or more later, which
  // also reports the withheld count.
  if (!started_ || now - window_start_ >= std::chrono::minutes(1)) {
    started_ = true;
    window_start_ = now;
    used_ = 0;
    if (suppressed_ > 0) {
      molvex_core::log::info(kPeerLogBudgetLog, "[host] 控制端引起的日志略去 {} 行", suppressed_);
      suppressed_ = 0;
    }
  }
  if (used_ < per_minute_) {
    ++used_;
    return true;
  }
  if (suppressed_++ == 0) {
    molvex_core::log::info(kPeerLogBudgetLog, "[host] 控制端引起的日志本分钟已达 {} 行，其余略去", per_minute_);
  }
  return false;
}

}  // namespace molvex_host
