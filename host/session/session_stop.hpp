#pragma once
// The shell's stop of one host session, shared by the inbox's sending end and the session. The
// stop must act at once, wherever the session's task is (it may be awaiting a capture reopen with
// thousands of the viewer's events queued behind it): what the session registers here (dropping
// queued input, halting the video sender) runs on the stopping thread, and the task sees
// requested() before its next event and after each await.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace molvex_host {

class SessionStop {
 public:
  // Runs the registered actions once; later calls do nothing. Never blocks on the session.
  void request();
  bool requested() const { return requested_.load(); }
  // An action of the stop: run by request(), or here at once when the stop came first. It must
  // not block and must be safe on any thread.
  void on_request(std::function<void()> action);

 private:
  std::mutex mutex_;
  std::atomic<bool> requested_{false};
  std::vector<std::function<void()>> actions_;
};

}  // namespace molvex_host
