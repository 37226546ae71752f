#pragma once
// The connection's network thread: one GLib main context with its own loop, on which libnice runs and
// every transport's state lives. Other threads only post work to it; nothing blocks on it from inside.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // stop(), then waits for the thread to end. Not on the network thread itself. From several
  // threads at once, one joins and the others wait for it.
  void join();

 private:
  static int run_one(void* self);

  GMainContext* context_ = nullptr;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread::id thread_id_;
  std::mutex join_mutex_;
  std::thread thread_;
};

template <class F>
auto NetworkThread::call(F fn, std::chrono::milliseconds wait) -> std::optional<CallResult<F>> {
  using R = decltype(fn());
  using Out = CallResult<F>;
  auto run = [](F& f) -> Out {
    if constexpr (std::is_void_v<R>) {
      f();
      return true;
    } else {
      return f();
    }
  };
  if (on_thread()) return run(fn);
  // fn usually holds references into the caller's frame. The caller may stop waiting only while
  // fn has not started: then it is marked abandoned and never runs. Once it runs, the caller waits
  // it out, so fn never touches a frame that is gone.
  enum class Stage { pending, running, done, abandoned };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    Stage stage = Stage::pending;
    std::optional<Out> result;
  };
  auto shared = std::make_shared<Shared>();
  // Goes with the last copy of the closure: one dropped unrun (the thread stopped) ends the wait.
  std::shared_ptr<void> dropped(nullptr, [shared](void*) {
    std::lock_guard lock(shared->mutex);
    if (shared->stage != Stage::pending) return;
    shared->stage = Stage::abandoned;
    shared->cv.notify_all();
  });
  bool posted = post([shared, dropped, fn = std::move(fn), run]() mutable {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stage == Stage::abandoned) return;
      shared->stage = Stage::running;
    }
    std::optional<Out> out = run(fn);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(out);
    shared->stage = Stage::done;
    shared->cv.notify_all();
  });
  dropped.reset();
  if (!posted) return std::nullopt;
  std::unique_lock lock(shared->mutex);
  auto settled = [&] { return shared->stage == Stage::done || shared->stage == Stage::abandoned; };
  if (!shared->cv.wait_for(lock, wait, settled)) {
    if (shared->stage == Stage::pending) {
      shared->stage = Stage::abandoned;
      return std::nullopt;
    }
    shared->cv.wait(lock, settled);
  }
  return std::move(shared->result);
}

}  // namespace molvex_platform::webrtc
