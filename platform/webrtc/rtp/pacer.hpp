#pragma once
// The one pacer of an outgoing stream: everything that decides when a packet of it may leave, over
// the token bucket that every packet is paid from (send_budget.hpp). The rate owner sets the pacing
// rate, whether to pad (a probe: the content leaves room the estimate wants to see used) and whether
// a queue stands on the path; the media sender asks how long to wait before its next packet and
// whether padding may go now; the NACK responder asks whether a resend may go; the pipeline charges
// every packet that left.
//   - Media waits until what left before it is paid for, so nothing leaves faster than the rate.
//   - Padding goes only while probing, no debt is owed and the media sender has nothing waiting:
//     it never delays a frame by more than a packet and never goes past the rate.
//   - A resend may take the bucket into a small debt (the media after it waits for it): it takes
//     the place of media, never adds to the rate. While a queue stands the debt allowed is one
//     burst only, so resends come out of what the path drains, not on top of a full queue.
// Thread-safe (one mutex): the media sender, the pipeline and the network thread use it.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/webrtc/rtp/send_budget.hpp"

namespace molvex_platform::webrtc::rtp {

class Pacer {
 public:
  // How far into debt a resend may take the bucket: this long of sending, and while a queue
  // stands only the bucket's burst.
  static constexpr double kResendDebtSeconds = 0.02;

  void set_rate(std::uint32_t bits_per_second);
  std::uint32_t rate() const;
  void set_probe(bool probe);
  bool probing() const;
  void set_queue_standing(bool standing);

  // Microseconds the media sender waits before its next packet (0: it may go now).
  std::int64_t media_wait_us(std::int64_t now_us);
  // Whether a padding packet may go now (the media sender has nothing waiting).
  bool padding_due(std::int64_t now_us);
  // Whether a resend of `wire` bytes may go now; counts the ones held back.
  bool allows_resend(std::size_t wire, std::int64_t now_us);
  // A packet that left: charged whatever the balance.
  void charge(std::size_t wire, SentKind kind, std::int64_t now_us);

  SentTotals totals() const;
  double tokens_for_test() const { return budget_.tokens_for_test(); }

 private:
  SendBudget budget_;
  mutable std::mutex mutex_;  // the flags and the held count; the bucket has its own
  bool probe_ = false;
  bool queue_standing_ = false;
  std::uint64_t resends_held_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
