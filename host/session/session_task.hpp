#pragma once
// The completion record of a session task, shared by the task's completion handler, the watchdog
// and whoever waits for the task.
#include <condition_variable>
#include <exception>
#include <mutex>

#include "host/session/event_fifo.hpp"
#include "host/session/host_session.hpp"

namespace molvex_host {

struct HostSessionTask::State {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;                   // set when the task ended by a panic or exception
  EventFifo<std::exception_ptr> completion;   // one entry once done, for the watchdog

  void finish(std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      done = true;
      error = e;
    }
    done_cv.notify_all();
    completion.push(e);
  }
};

}  // namespace molvex_host
