#pragma once
// The input log: one line per ended session in "input.log" of the directory the start record
// names (the core's data directory), telling who controlled this machine, when and how much.
// Counts only: key codes, pointer positions and typed text never reach it, since a remote user's
// passwords would otherwise sit on disk in the clear.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "input/input_event.hpp"

namespace molvex_host {

// Events handed to the input worker, by kind (release-all not counted).
struct InputTally {
  std::uint64_t moves = 0, buttons = 0, wheels = 0, keys = 0, combos = 0;
  void count(const molvex_input::InputEvent& event);
  std::uint64_t total() const { return moves + buttons + wheels + keys + combos; }
};

struct InputLogEntry {
  std::uint64_t ended_unix_ms = 0;
  std::string conn_id, controller_id, controller_platform;
  std::int64_t seconds = 0;
  InputTally tally;
};

// "2026-12-13 16:20:05 会话 {id} 控制端 {device}（{platform}）{s}s：鼠标移动 {} 次，点击 {} 次，滚轮 {} 次，按键 {} 次，组合键 {} 次"
// (local time). Peer texts are cleaned like every peer text in a log line.
std::string input_log_line(const InputLogEntry& entry);

// Appends the line to `dir`/input.log (created 0600; a symlink in its place is refused). The
// directory must exist. An error text, or none.
std::optional<std::string> append_input_log(const std::filesystem::path& dir, const std::string& line);

}  // namespace molvex_host
