/*
 * Tallies a session's input events by kind and formats them into one summary line stamped with
 * local time. It appends that line to input.log in a given folder, returning an error text on
 * failure and nothing on success.
 */
#include "host/input/input_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "host/session/peer_text.hpp"

namespace molvex_host {

void InputTally::count(const molvex_input::InputEvent& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, molvex_input::MouseMove>) ++moves;
        // Buttons and keys count only presses (down), so a click with its release counts once.
        if constexpr (std::is_same_v<T, molvex_input::MouseButton>) buttons += e.down ? 1 : 0;
        if constexpr (std::is_same_v<T, molvex_input::Wheel>) ++wheels;
        if constexpr (std::is_same_v<T, molvex_input::Key>) keys += e.down ? 1 : 0;
        if constexpr (std::is_same_v<T, molvex_input::Combo>) ++combos;
      },
      event);
}

std::string input_log_line(const InputLogEntry& e) {
  // Milliseconds are truncated to whole seconds, e.g. 12999 becomes 12.
  std::time_t t = static_cast<std::time_t>(e.ended_unix_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} 会话 {} 控制端 {}（{}）{}s：鼠标移动 {} 次，点击 {} 次，滚轮 {} 次，按键 {} 次，组合键 {} 次", when,
                     log_text(e.conn_id), log_text(e.controller_id), log_text(e.controller_platform), e.seconds,
                     e.tally.moves, e.tally.buttons, e.tally.wheels, e.tally.keys, e.tally.combos);
}

std::optional<std::string> append_input_log(const std::filesystem::path& dir, const std::string& line) {
  const auto path = dir / "input.log";
  // O_NOFOLLOW refuses a symbolic link as input.log; O_APPEND writes at the current end; mode 0600
  // applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("打开 {} 失败：{}", log_text(path.string()), std::strerror(errno));
  std::string text = line + "\n";
  std::size_t done = 0;
  std::optional<std::string> error;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also ends the loop, so it cannot spin.
    if (n <= 0) {
      error = fmt::format("写入 {} 失败：{}", log_text(path.string()), std::strerror(errno));
      break;
    }
    // After a partial write the loop writes only what is left.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return error;
}

}  // namespace molvex_host
