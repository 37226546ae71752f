#pragma once
// The process-wide logger: one file (logs/molvex.log, rotated to molvex.old.log past 5 MiB), an
// optional copy to standard error, and a per-module level filter. Every module logs through the
// helpers at the bottom of this header with its own target, e.g. "molvex_core::session".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace molvex_core::log {

// Most severe first; a filter is a level or off (0).
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_text(Level level);  // "ERROR", "WARN", ... ("" for off)

struct Directive {
  std::string module;  // byte prefix of a target
  Level level = Level::info;
};

struct LoggerConfig {
  Level default_level = Level::info;
  std::vector<Directive> directives;           // the logger sorts them, longest module first (stable)
  std::optional<std::filesystem::path> path;   // none: lines go only to standard error
  bool to_stderr = false;
};

class Logger {
 public:
  explicit Logger(LoggerConfig config);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const;
  void log(Level level, std::string_view target, std::string_view text);
  // One line "{time} {level_column} {message}\n", unfiltered; never fails to the caller.
  void write_line(std::string_view level_column, std::string_view message);
  void flush();

 private:
  struct State;
  State* state_;
};

// The default directives: "webrtc" and "rtc" at WARN, "rtc_dtls" and "rtc_mdns" at ERROR.
std::vector<Directive> default_directives();
// Applies MOLVEX_LOG items ("level" sets the default; "module=level" replaces that module's directive;
// anything else is ignored). Level names are case-insensitive: error, warn, info, debug, trace, off.
void apply_log_items(LoggerConfig& config, std::string_view items);
// The startup configuration: logs/molvex.log under logs_dir (none when it is empty), default INFO,
// the default directives, then MOLVEX_LOG; to_stderr when MOLVEX_LOG_STDERR is present.
LoggerConfig logger_config_from_env(const std::optional<std::filesystem::path>& logs_dir);

// Installs the process-wide logger once; a second call is refused and returns false.
bool install(LoggerConfig config);
bool installed();

bool enabled(Level level, std::string_view target);
// Filters, formats ("[target] text" for targets outside the program's own "molvex" modules) and writes.
void write(Level level, std::string_view target, std::string_view text);
// Writes one unfiltered line with the given level column ("PAGE", "FATAL"); nothing without a logger.
void write_line(std::string_view level_column, std::string_view message);
void flush();

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::trace, target, f, std::forward<A>(args)...);
}

}  // namespace molvex_core::log
