#pragma once
// The inbox of one host session: the peer messages the core relays for it (the viewer's answer,
// candidates, "hangup", "toast", ...). The shell keeps the only sending end in its HostManager;
// releasing it is how the shell stops the session, which then ends without reporting an end. What
// waits in the inbox is bounded in bytes and count, so a flooding peer or server holds no memory.
#include <atomic>
#include <cstdint>
#include <memory>

#include "host/session/session_events.hpp"
#include "host/session/session_stop.hpp"

namespace molvex_host {

// Far above what an honest viewer sends during a session (some dozens of candidates, a few toasts).
inline constexpr molvex_core::InFlightLimits kInboxLimits{256u << 10, 256};

class HostInboxSender {
 public:
  HostInboxSender() = default;
  HostInboxSender(std::shared_ptr<LoopQueue> queue, std::shared_ptr<SessionStop> stop)
      : queue_(std::move(queue)), stop_(std::move(stop)) {}
  HostInboxSender(HostInboxSender&&) noexcept = default;
  HostInboxSender& operator=(HostInboxSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
      stop_ = std::move(other.stop_);
      counts_ = std::move(other.counts_);
    }
    return *this;
  }
  ~HostInboxSender() { close(); }

  // False when the message is dropped: the session has ended, or kInboxLimits of messages wait for
  // it. A "hangup" or "bye" goes before whatever the viewer has queued on the session, and the first
  // one beyond the limits still goes in: the viewer's end is never lost.
  bool send(Json message) const;
  // Releases the sending end: the session stops at once (queued input dropped, no further video
  // sent) and its task ends without waiting for what is queued.
  void close();

 private:
  struct Counts {
    std::shared_ptr<molvex_core::InFlight> waiting = std::make_shared<molvex_core::InFlight>();
    std::atomic<bool> end_past_limits{false};
    std::atomic<std::uint64_t> dropped{0};
  };
  std::shared_ptr<LoopQueue> queue_;
  std::shared_ptr<SessionStop> stop_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The receiving end, moved into host_session_run.
struct HostInbox {
  std::shared_ptr<LoopQueue> queue;
  std::shared_ptr<SessionStop> stop;
};

struct HostInboxPair {
  HostInboxSender sender;
  HostInbox inbox;
};

HostInboxPair make_host_inbox();

}  // namespace molvex_host
