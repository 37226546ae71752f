#include "viewer/session/page_queue.hpp"

namespace molvex_viewer {

void PageQueue::emit_or_queue(const std::string& event, Json payload) {
  {
    std::lock_guard lock(mutex_);
    if (!attached_) {
      if (held_.size() >= kMaxQueuedPageEvents) return;  // the newest beyond the limit are dropped
      Json entry = Json::object();
      entry["e"] = event;
      entry["d"] = std::move(payload);
      held_.push_back(std::move(entry));
      return;
    }
  }
  if (emit_) emit_(event, payload);
}

Json PageQueue::attach() {
  std::lock_guard lock(mutex_);
  attached_ = true;
  Json out = Json::array();
  for (auto& e : held_) out.push_back(std::move(e));
  held_.clear();
  return out;
}

bool PageQueue::attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

}  // namespace molvex_viewer
