/*
 * Runs a program without a shell and collects its standard output through a pipe, bounded in bytes
 * and time. The parent polls the pipe until end of output, the byte cap or the deadline. It then
 * kills the child if it may still be running, and reaps it.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace molvex_signal {

std::optional<CapturedRun> run_capture(const std::vector<std::string>& argv, std::size_t max_bytes,
                                       std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // Both ends are close-on-exec; the child gets the write end only through the dup2 onto fd 1
  // below.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets opened without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as a path, with no PATH search.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end at once, so read sees end of file once the child and everything
  // it spawned close theirs.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  CapturedRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  bool finished_output = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout returns 0 and loops back to the deadline check above.
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file (the child closed its output); an error also ends reading.
    if (n <= 0) {
      finished_output = true;
      break;
    }
    // Clamps the copy to the space left. With max_bytes 10000 and 8192 bytes held, a 4096-byte
    // read keeps 1808. The loop breaks once full, so the subtraction cannot wrap.
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), max_bytes - run.out.size());
    run.out.append(buf, take);
    if (run.out.size() >= max_bytes) break;
  }
  close(fds[0]);
  // A child that still writes (or sits) after we stopped reading would block waitpid for good.
  if (!finished_output && !killed) {
    kill(pid, SIGKILL);
    killed = true;
  }
  int status = 0;
  // waitpid is retried on EINTR so the child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_status stays -1 when the child was killed here or ended by a signal.
  if (!killed && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

}  // namespace molvex_signal
