#pragma once
// The RTCP feedback the video thread asked for that waits in the session's queue. A host can make
// the assembler ask for retransmissions on every pass (a gap in every packet); while the loop is
// busy only a few NACK events wait and one key-frame request stands for all asked meanwhile. What
// is not queued is lost only for now: the assembler asks again for what is still missing.
#include <atomic>
#include <cstdint>

namespace molvex_viewer {

inline constexpr std::uint32_t kMaxQueuedNacks = 8;

class QueuedFeedback {
 public:
  // Whether a NACK event may be queued; counted until the loop takes it.
  bool offer_nack() {
    if (nacks_.fetch_add(1) < kMaxQueuedNacks) return true;
    nacks_.fetch_sub(1);
    return false;
  }
  void took_nack() { nacks_.fetch_sub(1); }
  // Whether a key-frame request needs an event (none is waiting).
  bool offer_keyframe_request() { return !keyframe_request_.exchange(true); }
  void took_keyframe_request() { keyframe_request_.store(false); }

 private:
  std::atomic<std::uint32_t> nacks_{0};
  std::atomic<bool> keyframe_request_{false};
};

}  // namespace molvex_viewer
