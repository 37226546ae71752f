// The bulk window on its own clock: fed the readings SCTP would give over a path of known rate and
// round trip, it settles at what the path carries in a round trip plus the short queue, follows a
// narrowing at once, and is not fooled by the burst of SACKs after a stall.
#include "platform/webrtc/sctp/impl/bulk_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace molvex_platform::webrtc::impl {
namespace {

using namespace std::chrono_literals;
using Clock = BulkWindow::Clock;
using Ms = BulkWindow::Ms;

// A bottleneck of `rate` bytes/s and round trip `rtt` behind a sender that keeps exactly the
// window in flight, read every 10 ms as the association's tick reads SCTP.
struct Path {
  double rate;
  Ms rtt;
  BulkWindow window;
  Clock::time_point now{};
  double handed = 0, delivered = 0;

  // What the queue at the bottleneck holds, in time.
  Ms queue() const {
    const double bytes = std::max(0.0, static_cast<double>(window.window()) - rate * std::chrono::duration<double>(rtt).count());
    return Ms(static_cast<long>(bytes / rate * 1000));
  }
  void run(std::chrono::milliseconds how_long) {
    for (auto end = now + how_long; now < end; now += 10ms) {
      const Ms srtt = rtt + queue();
      // The window's worth is in flight; a round trip later it has been delivered.
      const double flowing = static_cast<double>(window.window()) / std::chrono::duration<double>(srtt).count();
      delivered += std::min(rate, flowing) * 0.010;
      handed = delivered + static_cast<double>(window.window());
      window.update(now, static_cast<std::uint64_t>(handed), static_cast<std::uint64_t>(handed - delivered), srtt);
    }
  }
};

TEST(BulkWindow, SettlesAtTheRoundTripsWorthAndTheShortQueueOnTheBenchsLinks) {
  struct Case {
    const char* name;
    double rate;  // bytes/s
    Ms rtt;
    std::chrono::milliseconds within;  // from the smallest window to the settled one
  };
  for (const Case& c : {Case{"5 Mbit/s, 40 ms", 625000, 40ms, 2s}, Case{"2 Mbit/s, 80 ms", 250000, 80ms, 3s},
                        Case{"20 Mbit/s, 20 ms", 2500000, 20ms, 2s}, Case{"10 Mbit/s, 300 ms", 1250000, 300ms, 20s}}) {
    SCOPED_TRACE(c.name);
    Path path{c.rate, c.rtt};
    EXPECT_EQ(path.window.window(), BulkWindow::kMinBytes);
    path.run(c.within);
    const double settled = c.rate * std::chrono::duration<double>(c.rtt + BulkWindow::kQueue).count();
    EXPECT_NEAR(static_cast<double>(path.window.window()), settled, 0.1 * settled);
    // The queue it keeps at the bottleneck is its own short one, not the bottleneck's 100 ms.
    EXPECT_LE(path.queue(), BulkWindow::kQueue + 5ms);
    path.run(5s);
    EXPECT_NEAR(static_cast<double>(path.window.window()), settled, 0.1 * settled);
  }
}

TEST(BulkWindow, StaysWithinItsFloorAndCeiling) {
  BulkWindow idle;
  Clock::time_point now{};
  for (int i = 0; i < 300; ++i, now += 10ms) idle.update(now, 1000, 0, Ms(40));
  EXPECT_EQ(idle.window(), BulkWindow::kMinBytes);

  Path lan{120e6, 1ms};  // a LAN: 120 MB/s
  lan.run(2s);
  EXPECT_EQ(lan.window.window(), BulkWindow::kMaxBytes);
}

TEST(BulkWindow, FollowsANarrowingAtOnceWhenTheRoundTripGrows) {
  Path path{625000, 40ms};
  path.run(5s);
  const std::size_t wide = path.window.window();
  // The path narrows to a fifth. The sender still holds the wide window: the queue grows to
  // hundreds of milliseconds, and the round trip with it. Well before the wide rates leave the
  // last second, the window is the narrow path's.
  path.rate = 125000;
  path.run(600ms);
  const double narrow = 125000 * std::chrono::duration<double>(40ms + BulkWindow::kQueue).count();
  EXPECT_LT(path.window.window(), wide / 3);
  EXPECT_LE(static_cast<double>(path.window.window()), std::max<double>(1.2 * narrow, BulkWindow::kMinBytes));
}

TEST(BulkWindow, TheBurstOfSacksAfterAStallDoesNotRaiseIt) {
  BulkWindow window;
  Clock::time_point now{};
  std::uint64_t delivered = 0;
  const std::uint64_t in_flight = 62500;
  auto read = [&] { window.update(now, delivered + in_flight, in_flight, Ms(40)); };
  // 5 Mbit/s, steady.
  for (int i = 0; i < 300; ++i, now += 10ms, delivered += 6250) read();
  const std::size_t steady = window.window();
  // A loss about every second: nothing is acknowledged for 150 ms, then all of it at once. Measured
  // over the burst and only the end of its stall, the rate would read up to half as much again as
  // the path's. (The rounds take 1.03 s, so the losses fall at every point of the measurements.)
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 15; ++i, now += 10ms) read();
    delivered += 15 * 6250;
    for (int i = 0; i < 88; ++i, now += 10ms, delivered += 6250) read();
  }
  EXPECT_LE(window.window(), steady + steady / 10);
  ASSERT_TRUE(window.rate_bytes_per_s());
  EXPECT_NEAR(*window.rate_bytes_per_s(), 625000, 0.1 * 625000);
}

}  // namespace
}  // namespace molvex_platform::webrtc::impl
