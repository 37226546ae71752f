#pragma once
// A UiSink that records every call in arrival order, for tests without a display.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/ui_event.hpp"

namespace molvex_core::testing {

struct AppStateCall { Json state; };
using SinkCall = std::variant<AppStateCall, UiEvent>;

class RecordingSink {
 public:
  RecordingSink();
  std::shared_ptr<const UiSink> sink() const { return sink_; }

  std::vector<SinkCall> calls() const;
  std::vector<UiEvent> events() const;
  std::vector<Json> app_states() const;
  // Waits (bounded, real time) until at least n calls of any kind arrived.
  bool wait_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_app_states(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<SinkCall> calls;
  };
  bool wait(const std::function<bool(const std::vector<SinkCall>&)>& done, std::chrono::milliseconds timeout) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const UiSink> sink_;
};

}  // namespace molvex_core::testing
