#pragma once
// Running work on the GTK main thread from anywhere.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace molvex_platform::webview {

// Queues the task on the default main context; it runs on the next loop iteration, never inside
// the caller even on the main thread.
void post_to_main(std::function<void()> task);
bool on_main_thread();
void mark_main_thread();

// Runs fn on the main thread and waits for its result (directly when already there). None when the
// main loop did not run it within the bound, e.g. while the program is exiting.
template <class R>
std::optional<R> call_on_main(std::function<R()> fn, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace molvex_platform::webview
