/*
 * Serves the "log_page" command. A call from a window with a known kind must pass that window's
 * per-second limit; its level and message are then cut to a fixed number of characters, escaped,
 * and written as one PAGE log line. PageLogLimiter is shared app state keyed by window label and
 * guarded by its own mutex. Unknown labels and calls over the limit write nothing, and every call
 * returns null; a missing level becomes "log" and a missing message becomes empty.
 */
#include "app/page_log.hpp"

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace molvex_app {
namespace {

constexpr std::size_t kMaxLevelChars = 8;
constexpr std::size_t kMaxMessageChars = 4000;

// The first n Unicode scalar values.
std::string first_chars(std::string_view text, std::size_t n) {
  // pos moves one code point per step, so the cut never falls inside a multi-byte sequence: "日志"
  // with n = 1 keeps its first 3 bytes.
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    molvex_core::next_code_point(text, pos);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

CommandResult log_page(const CommandCall& call) {
  if (!window_kind_of_label(call.label)) return CommandResult::null();
  auto limiter = app_state<PageLogLimiter>(call.app);
  if (!limiter || !limiter->admit(call.label, wall_clock_seconds())) return CommandResult::null();
  const Json* level = call.arg("level");
  const Json* msg = call.arg("msg");
  auto line = page_log_line(call.label, level && level->is_string() ? &level->get_ref<const std::string&>() : nullptr,
                            msg && msg->is_string() ? &msg->get_ref<const std::string&>() : nullptr);
  if (line) molvex_core::log::write_line("PAGE", *line);
  return CommandResult::null();
}

// The command is registered during static initialization; the flag exists only so that the call
// runs.
const bool kPageLogRegistered = register_commands({
    {"log_page", std::nullopt, CommandMode::sync, {{"level"}, {"msg"}}, log_page},
});

}  // namespace

bool PageLogLimiter::admit(const std::string& label, std::uint64_t second) {
  std::lock_guard lock(mutex_);
  // A label's first call starts its entry at this second with count 0, which the next line raises
  // to 1. In the same second the 51st call returns false; a new second resets the count to 1 and
  // admits the line.
  auto [it, inserted] = entries_.try_emplace(label, Entry{second, 0});
  Entry& e = it->second;
  if (e.second == second) return ++e.count <= kPageLinesPerSecond;
  e = Entry{second, 1};
  return true;
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = molvex_core::next_code_point(text, pos);
    if (c == U'\r') out += "\\r";
    else if (c == U'\n') out += "\\n";
    else if (c == U'\t') out += "\\t";
    else if (c == U'\\') out += "\\\\";
    // C0, DEL, C1 and the Unicode line and paragraph separators.
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    else if (c == 0xfffd) out += "\xef\xbf\xbd";  // also stands for invalid bytes, never copied as they are
    else out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<std::string> page_log_line(std::string_view label, const std::string* level, const std::string* msg) {
  auto kind = window_kind_of_label(label);
  if (!kind) return std::nullopt;
  const std::string lv = level ? first_chars(*level, kMaxLevelChars) : std::string("log");
  const std::string m = msg ? first_chars(*msg, kMaxMessageChars) : std::string();
  return fmt::format("[{}] {} {}", window_kind_name(*kind), escape_log_text(lv), escape_log_text(m));
}

std::uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as second 0 instead of wrapping in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace molvex_app
