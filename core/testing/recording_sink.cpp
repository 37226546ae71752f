/*
 * Records a UiSink's callbacks into one shared list guarded by a mutex. The accessors copy that
 * list, and the waits block on its condition variable until a predicate over the list holds or the
 * timeout passes.
 */
#include "core/testing/recording_sink.hpp"

#include <algorithm>

namespace molvex_core::testing {

RecordingSink::RecordingSink() : shared_(std::make_shared<Shared>()) {
  auto sink = std::make_shared<UiSink>();
  // The callbacks hold only a weak reference, so a sink that outlives this recorder drops calls
  // instead of touching a destroyed list.
  std::weak_ptr<Shared> weak = shared_;
  auto record = [weak](SinkCall call) {
    if (auto shared = weak.lock()) {
      {
        std::lock_guard lock(shared->mutex);
        shared->calls.push_back(std::move(call));
      }
      // Notified after the lock is released; each waiter rechecks its predicate on every new call.
      shared->cv.notify_all();
    }
  };
  sink->on_app_state = [record](Json state) { record(AppStateCall{std::move(state)}); };
  sink->on_event = [record](const Core&, UiEvent event) { record(std::move(event)); };
  sink_ = std::move(sink);
}

std::vector<SinkCall> RecordingSink::calls() const {
  std::lock_guard lock(shared_->mutex);
  // A copy is taken under the lock, so callers can filter it while the core keeps recording.
  return shared_->calls;
}

std::vector<UiEvent> RecordingSink::events() const {
  std::vector<UiEvent> out;
  for (auto& call : calls()) {
    if (auto* e = std::get_if<UiEvent>(&call)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<Json> RecordingSink::app_states() const {
  std::vector<Json> out;
  for (auto& call : calls()) {
    if (auto* s = std::get_if<AppStateCall>(&call)) out.push_back(std::move(s->state));
  }
  return out;
}

bool RecordingSink::wait(const std::function<bool(const std::vector<SinkCall>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs with the mutex held, on the live list, at the start and after each
  // notification; the result is false only if the timeout passes with the predicate still false.
  return shared_->cv.wait_for(lock, timeout, [&] { return done(shared_->calls); });
}

bool RecordingSink::wait_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait([n](const auto& calls) { return calls.size() >= n; }, timeout);
}

bool RecordingSink::wait_events(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait(
      [n](const auto& calls) {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const SinkCall& c) {
                 return std::holds_alternative<UiEvent>(c);
               })) >= n;
      },
      timeout);
}

bool RecordingSink::wait_app_states(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait(
      [n](const auto& calls) {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const SinkCall& c) {
                 return std::holds_alternative<AppStateCall>(c);
               })) >= n;
      },
      timeout);
}

}  // namespace molvex_core::testing
