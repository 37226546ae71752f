#pragma once
// "log_page": console output of the pages, written to our log under the level "PAGE" and capped
// at 50 lines a second for each window so a looping page cannot flood it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_app {

inline constexpr std::uint32_t kPageLinesPerSecond = 50;

class PageLogLimiter {
 public:
  // True when the window may write one more line in this second (and counts it).
  bool admit(const std::string& label, std::uint64_t second);

 private:
  struct Entry {
    std::uint64_t second = 0;
    std::uint32_t count = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Page text with every control character written as an escape (\r, \n, \t, \xNN, \u{NN}), so a
// message can never start a line of its own in the log.
std::string escape_log_text(std::string_view text);

// The line as written after the level column: "[kind] level message"; none when the label has no kind.
std::optional<std::string> page_log_line(std::string_view label, const std::string* level, const std::string* msg);

std::uint64_t wall_clock_seconds();

}  // namespace molvex_app
