/*
 * Keeps one process-wide logger behind an atomic pointer that install sets once and never frees;
 * the free functions forward to it and do nothing before it exists. A line goes log → enabled
 * (prefix directives) → write_line, which stamps UTC time and escapes control characters, then to
 * standard error and to a file opened lazily, appended to under a mutex and rotated by size.
 */
#include "core/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace molvex_core::log {
namespace {

// Checked before each write, so the file passes 5 MiB by at most one line before rotating.
constexpr std::uint64_t kRotateAboveBytes = 5ull * 1024 * 1024;

// Descriptor -1 means closed or a failed open, which is retried on the next line; size counts the
// bytes in the file.
struct FileState {
  std::optional<std::filesystem::path> path;
  int fd = -1;
  std::uint64_t size = 0;
};


// Set once, never freed: the panic hook may log while the process is going down.
std::atomic<Logger*> g_logger{nullptr};

// Days since the epoch give the date and the remainder gives the time: 90061001 ms is one day plus
// 3661001 ms, printed as 1970-01-02T01:01:01.001Z.
std::string format_time(std::uint64_t unix_ms) {
  using namespace std::chrono;
  sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unix_ms)));
  year_month_day ymd(day);
  std::uint64_t in_day = unix_ms - static_cast<std::uint64_t>(duration_cast<milliseconds>(day.time_since_epoch()).count());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clamped so a clock set before 1970 cannot wrap the unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Loops because write may be partial; EINTR retries, and any other error stops with ok false.
void write_all(int fd, std::string_view data, bool& ok) {
  ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct Logger::State {
  Level default_level = Level::info;
  std::vector<Directive> directives;
  bool to_stderr = false;
  std::mutex file_mutex;
  FileState file;
};

namespace {

// Rotation closes and renames the file, ignoring errors, and the open below creates a new one;
// size is read with fstat on each open and grows only after a complete write.
void write_to_file(std::mutex& file_mutex, FileState& f, std::string_view line) {
  std::lock_guard lock(file_mutex);
  if (!f.path) return;
  if (f.size > kRotateAboveBytes) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    std::error_code ignored;
    std::filesystem::rename(*f.path, f.path->parent_path() / "molvex.old.log", ignored);
  }
  if (f.fd < 0) {
    f.fd = ::open(f.path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (f.fd < 0) return;
    struct stat st {};
    f.size = ::fstat(f.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  bool ok = false;
  write_all(f.fd, line, ok);
  if (ok) f.size += line.size();
}

}  // namespace

Logger::Logger(LoggerConfig config) : state_(new State) {
  state_->default_level = config.default_level;
  state_->directives = std::move(config.directives);
  // Longest module first lets enabled() stop at the first prefix match, so the most specific
  // directive wins.
  std::stable_sort(state_->directives.begin(), state_->directives.end(),
                   [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });
  state_->to_stderr = config.to_stderr;
  state_->file.path = std::move(config.path);
}

Logger::~Logger() {
  if (state_->file.fd >= 0) ::close(state_->file.fd);
  delete state_;
}

// With the defaults, target rtc_dtls::x meets rtc_dtls before rtc and passes only ERROR, while
// rtc_foo falls to rtc at WARN; a limit of off blocks every level.
bool Logger::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  Level max = state_->default_level;
  for (const Directive& d : state_->directives) {
    if (target.starts_with(d.module)) {
      max = d.level;
      break;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(max);
}

void Logger::log(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level, target)) return;
  // The program's own modules carry their own area tag ("[session] ..."); others get their path.
  if (target.size() >= 6 && target.starts_with("molvex")) {
    write_line(level_text(level), text);
  } else {
    write_line(level_text(level), fmt::format("[{}] {}", target, text));
  }
}

// Takes the file mutex only so it returns after any file write under way; lines are not buffered.
void Logger::flush() { std::lock_guard lock(state_->file_mutex); }

namespace {

// Text from peers, servers and pages reaches log lines (connection IDs, reasons): a line break or an
// escape sequence in it must not forge a line or drive a terminal. That covers the C1 controls and
// U+2028/U+2029 too, which editors and terminals also take as line ends or commands. A panic
// report's own line break stays (its standard form).

// The length of the escaped character that starts at message[i] in UTF-8, or 0 when it is not one.
std::size_t escaped_width(std::string_view message, std::size_t i) {
  const auto c = static_cast<unsigned char>(message[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  const auto next = [&](std::size_t k) { return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0; };
  // U+0080..U+009F are C2 followed by 80..9F; next() gives 0 past the end, so a cut-off pair is
  // not matched.
  if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return 2;  // U+0080..U+009F
  if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return 3;  // U+2028, U+2029
  return 0;
}

void append_escaped(std::string& line, std::string_view message, bool keep_line_feed) {
  std::size_t i = 0;
  while (i < message.size() && escaped_width(message, i) == 0) ++i;
  line += message.substr(0, i);
  while (i < message.size()) {
    const std::size_t width = escaped_width(message, i);
    const auto c = static_cast<unsigned char>(message[i]);
    if (width == 0 || (c == '\n' && keep_line_feed)) {
      line += message[i++];
      continue;
    }
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (width == 1) {
      line += fmt::format("\\x{:02x}", c);
    } else if (width == 2) {
      line += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
    } else {
      line += message[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    }
    i += width;
  }
}

}  // namespace

// Only the message is escaped; the standard-error write ignores failures and happens outside the
// file mutex.
void Logger::write_line(std::string_view level_column, std::string_view message) {
  State& logger = *state_;
  std::string line = format_time(wall_ms());
  line += ' ';
  line += level_column;
  line += ' ';
  append_escaped(line, message, level_column == "FATAL");
  line += '\n';
  if (logger.to_stderr) {
    bool ignored = false;
    write_all(STDERR_FILENO, line, ignored);
  }
  write_to_file(logger.file_mutex, logger.file, line);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "";
}

std::vector<Directive> default_directives() {
  return {{"webrtc", Level::warn}, {"rtc", Level::warn}, {"rtc_dtls", Level::error}, {"rtc_mdns", Level::error}};
}

namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  // ASCII-only lowercasing, so WARN, Warn and warn match alike.
  for (char ch : word) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Example: "debug, rtc = trace, x" sets the default to DEBUG, replaces the rtc directive with
// TRACE and ignores x. Repeats of a module keep the last one, since the old directive is erased
// before the new one is appended.
void apply_log_items(LoggerConfig& config, std::string_view items) {
  while (!items.empty()) {
    auto comma = items.find(',');
    std::string_view item = trim_ascii(items.substr(0, comma));
    items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) config.default_level = *level;
      continue;
    }
    std::string_view module = trim_ascii(item.substr(0, eq));
    auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    if (module.empty() || !level) continue;
    std::erase_if(config.directives, [&](const Directive& d) { return d.module == module; });
    config.directives.push_back({std::string(module), *level});
  }
}

LoggerConfig logger_config_from_env(const std::optional<std::filesystem::path>& logs_dir) {
  LoggerConfig config;
  // Defaults go in first so MOLVEX_LOG items can replace them.
  config.directives = default_directives();
  if (logs_dir && !logs_dir->empty()) config.path = *logs_dir / "molvex.log";
  if (const char* items = std::getenv("MOLVEX_LOG")) apply_log_items(config, items);
  config.to_stderr = std::getenv("MOLVEX_LOG_STDERR") != nullptr;
  return config;
}

bool install(LoggerConfig config) {
  auto logger = std::make_unique<Logger>(std::move(config));
  Logger* expected = nullptr;
  // A losing call's logger is destroyed by unique_ptr; the winner is released and lives until the
  // process ends.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();
  return true;
}

bool installed() { return g_logger.load() != nullptr; }

bool enabled(Level level, std::string_view target) {
  Logger* logger = g_logger.load();
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view text) {
  if (Logger* logger = g_logger.load()) logger->log(level, target, text);
}

void write_line(std::string_view level_column, std::string_view message) {
  if (Logger* logger = g_logger.load()) logger->write_line(level_column, message);
}

void flush() {
  if (Logger* logger = g_logger.load()) logger->flush();
}

}  // namespace molvex_core::log
