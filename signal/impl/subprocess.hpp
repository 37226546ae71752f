#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace molvex_signal {

struct CapturedRun {
  std::string out;
  int exit_status = -1;  // -1 when the child did not exit normally
};

// Runs argv[0] (an absolute path, no shell, no PATH search) with the given arguments, standard input
// and error on /dev/null, capturing at most max_bytes of standard output. A child still running at
// the deadline is killed. Nothing when it cannot be started.
std::optional<CapturedRun> run_capture(const std::vector<std::string>& argv, std::size_t max_bytes,
                                       std::chrono::milliseconds limit);

}  // namespace molvex_signal
