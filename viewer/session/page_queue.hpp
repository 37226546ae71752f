#pragma once
// Page events of one native session. Until the page attaches (native_attach) they are held, at most
// 4000, because an event emitted before the page listens is lost; afterwards they go straight out.
// The emit happens after the lock is let go, so the page sees events in the loop's order.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace molvex_viewer {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxQueuedPageEvents = 4000;

class PageQueue {
 public:
  using Emit = std::function<void(const std::string& event, const Json& payload)>;
  explicit PageQueue(Emit emit) : emit_(std::move(emit)) {}

  void emit_or_queue(const std::string& event, Json payload);
  // Marks the page attached and returns the held events [{"e", "d"}, ...] in order; a second call
  // returns [].
  Json attach();
  bool attached() const;

 private:
  Emit emit_;
  mutable std::mutex mutex_;
  bool attached_ = false;
  std::deque<Json> held_;
};

}  // namespace molvex_viewer
