#pragma once
// The connection's network thread: one GLib main context with its own loop, on which libnice runs and
// every transport's state lives. Other threads only post work to it; nothing blocks on it from inside.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace molvex_platform::webrtc {

// A one-shot timer on the network thread. Destroying or cancelling it before it fires drops the callback.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;  // the armed source points back at this object
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }
  void cancel();
  bool armed() const { return source_ != nullptr; }

 private:
  friend class NetworkThread;
  GSource* source_ = nullptr;
};

class NetworkThread {
 public:
  explicit NetworkThread(std::string name);
  ~NetworkThread();  // stops the loop and joins; pending posts are dropped
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  GMainContext* context() const { return context_; }
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs fn on the network thread, in posting order. Returns false once the thread has stopped.
  bool post(std::function<void()> fn);
  // Runs fn on the network thread and waits for its result for at most `wait`; none on timeout
  // or when the thread has stopped. Called on the network thread itself, runs fn inline.
  // A void fn gives true.
  template <class F>
  using CallResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>;
  template <class F>
  auto call(F fn, std::chrono::milliseconds wait = std::chrono::seconds(5)) -> std::optional<CallResult<F>>;
  // Arms `timer` to run fn on the network thread after delay_ms. Network thread only.
  void schedule(Timer& timer, std::uint32_t delay_ms, std::function<void()> fn);
  // Runs fn on the network thread after delay_ms; cannot be cancelled, so fn checks what it needs.
  // Any thread. Dropped unrun when the thread stops first.
  void post_after(std::uint32_t delay_ms, std::function<void()> fn);
  // Stops the loop; from any thread, the network thread included.
  void stop();
  // stop(), then waits for the thread to end. Not on the network thread itself.
  void join();

 private:
  static int run_one(void* self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread::id thread_id_;
  std::thread thread_;
};

template <class F>
auto NetworkThread::call(F fn, std::chrono::milliseconds wait) -> std::optional<CallResult<F>> {
  using R = decltype(fn());
  auto run = [&fn]() -> CallResult<F> {
    if constexpr (std::is_void_v<R>) {
      fn();
      return true;
    } else {
      return fn();
    }
  };
  if (on_thread()) return run();
  auto promise = std::make_shared<std::promise<CallResult<F>>>();
  auto future = promise->get_future();
  bool posted = post([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value(true);
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted || future.wait_for(wait) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {  // dropped unrun by stop()
    return std::nullopt;
  }
}

}  // namespace molvex_platform::webrtc
