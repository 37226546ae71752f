/*
 * Runs a body on a std::jthread under a guard that logs and stores any exception's text, then
 * marks the thread finished. The text and the finished flag live in shared_ptrs that the thread
 * holds its own copies of, so they outlive a move of the NamedThread and a detach by join_for.
 */
#include "core/base/named_thread.hpp"

#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"

namespace molvex_core {

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)),
      panic_text_(std::make_shared<std::optional<std::string>>()),
      finished_(std::make_shared<Finished>()) {
  thread_ = std::jthread([name = name_, slot = panic_text_, finished = finished_,
                          body = std::move(body)](std::stop_token stop) {
    set_thread_name(name);
    try {
      body(stop);
    } catch (...) {
      auto caught = std::current_exception();
      report_caught(caught);
      *slot = panic_message(caught);
    }
    // What join_for waits on: a thread cannot be joined with a time limit.
    std::lock_guard lock(finished->mutex);
    finished->done = true;
    finished->cv.notify_all();
  });
}

// The thread already held is stopped and joined before the other's state is taken.
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    name_ = std::move(other.name_);
    panic_text_ = std::move(other.panic_text_);
    finished_ = std::move(other.finished_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<std::string> NamedThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!panic_text_) return std::nullopt;
  return *panic_text_;
}

// Waits on the finished flag, not the thread, because a join has no time limit; on timeout the
// thread is detached and keeps its own copies of the shared state.
bool NamedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  bool done = true;
  if (finished_) {
    std::unique_lock lock(finished_->mutex);
    done = finished_->cv.wait_for(lock, limit, [&] { return finished_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

}  // namespace molvex_core
