#include "viewer/session/page_queue.hpp"

#include <algorithm>

namespace molvex_viewer {

PageQueue::PageQueue(Emit emit, AfterEmitted after_emitted)
    : emit_(std::move(emit)), after_emitted_(std::move(after_emitted)) {}

void PageQueue::emit_or_queue(const std::string& event, Json payload, PageHoldPtr hold) {
  {
    std::lock_guard lock(mutex_);
    if (!attached_) {
      const std::size_t weight = hold ? std::max(hold->bytes(), kPageEventWeight) : kPageEventWeight;
      // The newest beyond either limit are dropped.
      if (held_.size() >= kMaxQueuedPageEvents || held_bytes_ + weight > kMaxQueuedPageBytes) return;
      Json entry = Json::object();
      entry["e"] = event;
      entry["d"] = std::move(payload);
      held_.push_back({std::move(entry), std::move(hold), weight});
      held_bytes_ += weight;
      return;
    }
  }
  if (emit_) emit_(event, payload);
  if (!hold || !after_emitted_) return;
  {
    std::lock_guard lock(flight_->mutex);
    flight_->waiting.push_back(std::move(hold));
    if (flight_->asked) return;  // the next question goes out when the current one is answered
    flight_->asked = true;
  }
  ask_page(flight_, after_emitted_);
}

// The page runs events in order: once it has run everything emitted before the question, every
// hold taken with it can go.
void PageQueue::ask_page(const std::shared_ptr<Flight>& flight, const AfterEmitted& after_emitted) {
  std::vector<PageHoldPtr> batch;
  {
    std::lock_guard lock(flight->mutex);
    batch.swap(flight->waiting);
  }
  after_emitted([flight, after_emitted, batch = std::move(batch)]() mutable {
    batch.clear();
    {
      std::lock_guard lock(flight->mutex);
      flight->asked = !flight->waiting.empty();
      if (!flight->asked) return;
    }
    ask_page(flight, after_emitted);
  });
}

Json PageQueue::attach() {
  std::deque<Held> held;
  {
    std::lock_guard lock(mutex_);
    attached_ = true;
    held.swap(held_);
    held_bytes_ = 0;
  }
  Json out = Json::array();
  for (auto& e : held) out.push_back(std::move(e.entry));
  return out;
}

bool PageQueue::attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

}  // namespace molvex_viewer
