#pragma once
// What a release guard last heard its host hold, kept in a small file in the program's data folder
// ("held-input-<guard pid>"), so that the next start can lift what a host left held when it and its
// guard both died. Written by the guard at every change (atomically: a temporary file renamed over
// it) and removed when nothing is held, when the guard has done its release and when its X
// connection dies. Not flushed to disk: it matters only while the X server that holds the keys
// lives, and a machine crash takes both. It names that server's instance (x_server_instance.hpp):
// a display number outlives its server, and a record applied to the next server of the same number
// would lift keys the user holds there.
// Header-only: the guard program includes it without the rest of the injector.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/injector/held_input.hpp"

namespace molvex_platform::injector {

inline constexpr std::string_view kHeldInputRecordPrefix = "held-input-";

inline std::filesystem::path held_input_record_path(const std::filesystem::path& folder, pid_t guard) {
  return folder / (std::string(kHeldInputRecordPrefix) + std::to_string(guard));
}

struct HeldInputRecord {
  std::string display;  // the X display the keys are held on, for a person reading the file
  std::string server;   // the identity of that X server's instance; empty: none known, never applied
  HeldInput held;
};

// Three lines: the display's name, the server's identity, then the held-input message in hex.
inline std::string held_input_record_text(const HeldInputRecord& record) {
  std::array<std::uint8_t, kHeldInputBytes> message{};
  encode_held_input(record.held, message);
  std::string text = record.display + "\n" + record.server + "\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : message) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + "\n";
}

// None for anything but a well-formed record.
inline std::optional<HeldInputRecord> parse_held_input_record(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos || newline == 0 || newline > 256) return std::nullopt;
  HeldInputRecord record;
  record.display = std::string(text.substr(0, newline));
  text.remove_prefix(newline + 1);
  const auto server_end = text.find('\n');
  if (server_end == std::string_view::npos || server_end > 64) return std::nullopt;
  record.server = std::string(text.substr(0, server_end));
  std::string_view hex = text.substr(server_end + 1);
  if (hex.size() != kHeldInputBytes * 2 + 1 || hex.back() != '\n') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, kHeldInputBytes> message{};
  for (std::size_t i = 0; i < kHeldInputBytes; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    message[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  auto held = decode_held_input(message);
  if (!held) return std::nullopt;
  record.held = *held;
  return record;
}

// Replaces the record at `path` whole; false when it could not be written.
inline bool write_held_input_record(const std::filesystem::path& path, const HeldInputRecord& record) {
  const std::string text = held_input_record_text(record);
  const std::string temporary = path.string() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

inline std::optional<HeldInputRecord> read_held_input_record(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_held_input_record(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace molvex_platform::injector
