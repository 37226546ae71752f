#include "core/time_source.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "core/base/clock.hpp"

namespace molvex_core {

std::uint64_t SystemClock::now_ms() const { return now_unix_ms(); }

void AsioTimerScheduler::schedule(std::uint64_t delay_ms, std::function<void()> fire) {
  // n ms is n / 1000 s plus (n % 1000) ms; chrono does the split for us without overflow up to
  // centuries, which is far beyond any delay the core asks for.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_);
  timer->expires_after(std::chrono::milliseconds(delay_ms));
  timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

}  // namespace molvex_core
