/*
 * Forks an Xvfb child on the first display number from 200 to 299 that has neither a lock file nor
 * a socket under /tmp, then polls for its socket. kill() sends SIGTERM and reaps the child; it
 * resets pid_, so the destructor's later call does nothing.
 */
#pragma once
// A second, short-lived Xvfb for tests that kill their X server. Picks a free display number the way
// tests/tools/with-xvfb does, and stops the server when dropped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace molvex_test {

class PrivateXvfb {
 public:
  PrivateXvfb(const char* geometry = "640x480x24") {
    for (int n = 200; n < 300; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        continue;
      }
      number_ = n;
      break;
    }
    // With no free number, nothing is forked: name_ stays empty and ready_ false.
    if (number_ < 0) return;
    name_ = ":" + std::to_string(number_);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("Xvfb", "Xvfb", name_.c_str(), "-screen", "0", geometry, "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto socket = "/tmp/.X11-unix/X" + std::to_string(number_);
    // 200 polls of 25 ms bound the wait at about five seconds; if the socket never appears, ready_
    // stays false.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ready_ = std::filesystem::exists(socket);
  }
  ~PrivateXvfb() { kill(); }

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  int number_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string name_;
};

}  // namespace molvex_test
