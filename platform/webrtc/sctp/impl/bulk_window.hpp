#pragma once
// How many bytes of bulk data (channels below normal priority) SCTP may hold, unsent or
// unacknowledged. What SCTP holds beyond what the path carries in one round trip waits in a queue,
// in SCTP or at the path's bottleneck, and every key and control message sent meanwhile waits
// behind the part at the bottleneck. The window is the path's delivery rate times its round trip
// plus a short queue of its own, so the bulk data keeps the path busy and no more:
//   window = max delivery rate (last second) x (least round trip (last 10 s) + kQueue)
// While the window limits the rate, each measurement grows it by (round trip + kQueue) / round
// trip: at once on a LAN, in a few tenths of a second on the links of the bench, in seconds on a
// path of 300 ms. (Doubling it while the rate still grew, as a slow start does, overshot the
// bottleneck's queue of 100 ms on those links and cost drops.) A round trip far above the least one
// means the path narrowed: the older, higher rates are forgotten at once instead of a second
// later. The association also caps SCTP's congestion window at the window, so what is on the wire
// stays within it however large the messages. Pure: the association feeds it readings on its own
// clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace molvex_platform::webrtc::impl {

class BulkWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  // The queue the bulk data may keep beyond what the path carries.
  static constexpr Ms kQueue{60};
  static constexpr std::size_t kMinBytes = 16 * 1024;
  // A window this large fills a LAN path: more only lengthens the queue a key may meet.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  static constexpr Ms kRateWindow{1000};
  static constexpr Ms kRttWindow{10000};
  // A rate is measured every interval of at least this long and two least round trips, each over
  // the last two intervals: SACKs come in bursts, and after a loss all that arrived past the hole
  // is acknowledged at once. A stall and the burst that ends it would each be wrong alone.
  static constexpr Ms kMinInterval{200};

  // One reading: all bytes handed to SCTP so far, the bytes SCTP still holds of them, and its
  // smoothed round trip when it has one.
  void update(Clock::time_point now, std::uint64_t handed, std::uint64_t held, std::optional<Ms> srtt);

  std::size_t window() const { return window_; }
  // What the window is built from; none until measured.
  std::optional<double> rate_bytes_per_s() const;
  std::optional<Ms> min_rtt() const { return min_rtt_; }

 private:
  struct RateSample {
    Clock::time_point at;
    double bytes_per_s;
  };
  void add_rate(Clock::time_point now, double bytes_per_s);
  void recompute();

  std::uint64_t delivered_ = 0;
  struct Mark {
    Clock::time_point at;
    std::uint64_t delivered;
  };
  std::optional<Mark> mark_, previous_mark_;
  std::deque<RateSample> rates_;  // the maxima of the last kRateWindow, falling
  std::optional<Ms> min_rtt_;
  Clock::time_point min_rtt_at_{};
  std::optional<Ms> srtt_;
  std::size_t window_ = kMinBytes;
};

}  // namespace molvex_platform::webrtc::impl
