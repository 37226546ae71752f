#include "platform/webrtc/impl/network_thread.hpp"

#include <glib.h>

#include "core/base/thread_name.hpp"

namespace molvex_platform::webrtc {

void Timer::cancel() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

NetworkThread::NetworkThread(std::string name) {
  context_ = g_main_context_new();
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, name = std::move(name), &started] {
    molvex_core::set_thread_name(name);
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    // Not g_main_loop_run: a quit that comes before the run starts would be lost, and a connection
    // closed at once would never end its thread. The flag is read after every wake-up.
    while (!quit_.load()) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  });
  thread_id_ = id.get();
}

NetworkThread::~NetworkThread() {
  join();
  // Sources still attached (libnice's, timers never cancelled) go with the context.
  g_main_context_unref(context_);
}

bool NetworkThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
  }
  // One idle source per post: each pops the oldest entry, so work runs in posting order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &NetworkThread::run_one, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

int NetworkThread::run_one(void* self) {
  auto* thread = static_cast<NetworkThread*>(self);
  std::function<void()> fn;
  {
    std::lock_guard lock(thread->mutex_);
    if (thread->queue_.empty()) return G_SOURCE_REMOVE;
    fn = std::move(thread->queue_.front());
    thread->queue_.pop_front();
  }
  fn();
  return G_SOURCE_REMOVE;
}

namespace {
struct TimerCall {
  std::function<void()> fn;
  GSource** slot;
};
}  // namespace

void NetworkThread::schedule(Timer& timer, std::uint32_t delay_ms, std::function<void()> fn) {
  timer.cancel();
  GSource* source = g_timeout_source_new(delay_ms);
  auto* call = new TimerCall{std::move(fn), &timer.source_};
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<TimerCall*>(data);
        // Disarm first: the callback may re-arm or destroy the owning Timer.
        GSource* self = *c->slot;
        *c->slot = nullptr;
        auto fn = std::move(c->fn);
        g_source_unref(self);
        fn();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<TimerCall*>(data); });
  timer.source_ = source;  // keeps the reference from g_timeout_source_new
  g_source_attach(source, context_);
}

void NetworkThread::post_after(std::uint32_t delay_ms, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(delay_ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void NetworkThread::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock: captures may post
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  quit_ = true;
  g_main_context_wakeup(context_);
}

}  // namespace molvex_platform::webrtc

namespace molvex_platform::webrtc {

void NetworkThread::join() {
  stop();
  if (on_thread()) return;
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace molvex_platform::webrtc
