#pragma once
// Page events of one native session. Until the page attaches (native_attach) they are held, at most
// 4000 and kMaxQueuedPageBytes, because an event emitted before the page listens is lost; afterwards
// they go straight out. The emit happens after the lock is let go, so the page sees events in the
// loop's order.
//
// A data channel's messages also carry a PageHold: the bytes stay counted in the channel's
// PageBacklog while the message is held here or emitted and not yet run by the page. The channel's
// reader stops reading above its cap, so a page slower than the link slows the host down (through
// SCTP) instead of growing the queues.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/in_flight.hpp"

namespace molvex_viewer {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxQueuedPageEvents = 4000;
inline constexpr std::size_t kMaxQueuedPageBytes = 16u << 20;
// What a held event without a hold (a state change, a size) weighs against kMaxQueuedPageBytes.
inline constexpr std::size_t kPageEventWeight = 256;

// Bytes and count of one channel's messages on their way to the page, each kept counted by its hold
// until the hold is destroyed (with the last copy of its pointer).
using PageBacklog = molvex_core::InFlight;
using PageHold = molvex_core::InFlightHold;
using PageHoldPtr = std::shared_ptr<PageHold>;

class PageQueue {
 public:
  using Emit = std::function<void(const std::string& event, const Json& payload)>;
  // Runs `done` once the page has run every event emitted before the call (or is gone).
  using AfterEmitted = std::function<void(std::function<void()> done)>;
  // Without `after_emitted` a hold is let go as soon as its event is emitted.
  explicit PageQueue(Emit emit, AfterEmitted after_emitted = {});

  void emit_or_queue(const std::string& event, Json payload, PageHoldPtr hold = {});
  // Marks the page attached and returns the held events [{"e", "d"}, ...] in order; a second call
  // returns []. The held events' holds are let go: the answer carries them to the page.
  Json attach();
  bool attached() const;

 private:
  struct Held {
    Json entry;
    PageHoldPtr hold;
    std::size_t weight = 0;
  };
  // Holds of emitted events waiting for the page; at most one wait for the page is out at a time.
  struct Flight {
    std::mutex mutex;
    std::vector<PageHoldPtr> waiting;
    bool asked = false;
  };
  static void ask_page(const std::shared_ptr<Flight>& flight, const AfterEmitted& after_emitted);

  Emit emit_;
  AfterEmitted after_emitted_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  mutable std::mutex mutex_;
  bool attached_ = false;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace molvex_viewer
