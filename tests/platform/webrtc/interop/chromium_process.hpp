#pragma once
// Headless Chromium in the other network namespace, as a child process speaking JSON lines
// (chromium_peer.js). Replies are matched to commands by id; events go to a callback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace molvex_platform::webrtc::testing {

class ChromiumProcess {
 public:
  using Json = nlohmann::json;

  // `script_variable` names the environment variable that holds the peer script's path.
  explicit ChromiumProcess(std::function<void(const Json&)> on_event,
                           const char* script_variable = "MOLVEX_TEST_CHROMIUM_PEER")
      : on_event_(std::move(on_event)) {
    const char* ns = std::getenv("MOLVEX_TEST_NETNS_B");
    const char* script = std::getenv(script_variable);
    if (ns == nullptr || script == nullptr) return;
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execlp("ip", "ip", "netns", "exec", ns, "node", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = fdopen(from_child[0], "r");
    reader_ = std::thread([this] { read_loop(); });
  }

  ~ChromiumProcess() {
    if (pid_ <= 0) return;
    send({{"cmd", "quit"}});
    close(to_);
    // Chromium gets a few seconds to close its profile, then it is killed.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_) fclose(from_);
  }

  bool started() const { return pid_ > 0; }

  // Sends a command and waits for its reply; none on timeout or a reply with an error.
  std::optional<Json> command(Json message, std::chrono::seconds wait = std::chrono::seconds(30)) {
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
    }
    message["id"] = id;
    send(message);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return replies_.count(id) > 0; })) return std::nullopt;
    Json reply = replies_[id];
    if (reply.contains("error")) {
      last_error_ = reply["error"].dump();
      return std::nullopt;
    }
    return reply["value"];
  }

  void send(Json message) {
    message.emplace("id", 0);
    std::string line = message.dump() + "\n";
    std::lock_guard lock(write_mutex_);
    if (to_ >= 0 && write(to_, line.data(), line.size()) < 0) {
      // The child is gone; the next command times out.
    }
  }

  bool wait_ready(std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return ready_; });
  }
  std::string last_error() {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  void read_loop() {
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, from_) > 0) {
      Json m = Json::parse(line, nullptr, false);
      if (m.is_discarded()) continue;
      if (m.contains("reply")) {
        std::lock_guard lock(mutex_);
        replies_[m["reply"].get<int>()] = m;
        cv_.notify_all();
      } else if (m.value("event", "") == "ready") {
        std::lock_guard lock(mutex_);
        ready_ = true;
        cv_.notify_all();
      } else {
        if (m.value("event", "") == "fatal") {
          std::lock_guard lock(mutex_);
          last_error_ = m.dump();
        }
        on_event_(m);
      }
    }
    free(line);
  }

  std::function<void(const Json&)> on_event_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex mutex_, write_mutex_;
  std::condition_variable cv_;
  std::map<int, Json> replies_;
  int next_id_ = 0;
  bool ready_ = false;
  std::string last_error_;
};

}  // namespace molvex_platform::webrtc::testing
