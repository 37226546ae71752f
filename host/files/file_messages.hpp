#pragma once
// The viewer's text messages on the "file" channel, checked and normalised. Pure: fuzzed.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace molvex_host {

inline constexpr std::size_t kMaxFileIdChars = 64;
inline constexpr std::size_t kMaxFileNameChars = 1024;

struct FileStartMsg {
  std::string id;    // 1 to 64 characters
  std::string name;  // at most 1024 characters
  std::uint64_t size = 0;  // the announced size rounded down, saturated at the 64-bit range
};
struct FileEndMsg {
  std::string id;  // any text; compared with the current file's id
};
using FileChannelMessage = std::variant<std::monostate, FileStartMsg, FileEndMsg>;

// monostate: not JSON, too deep, not an object, no text "t", an unknown "t" or a bad field.
FileChannelMessage parse_file_message(std::string_view text);
FileChannelMessage file_message_from_json(const nlohmann::ordered_json& value);

// Host → viewer messages, keys in wire order.
nlohmann::ordered_json file_pause_message();
nlohmann::ordered_json file_resume_message();
nlohmann::ordered_json file_done_message(const std::string& id, const std::string& path);
nlohmann::ordered_json file_failed_message(const std::string& id, const std::string& error);
// {"t":"file-ack","id":ID,"bytes":N}: N bytes of the file are on the host's disk. The viewer's
// progress follows it; a viewer that does not know it ignores it, as it does any other message.
nlohmann::ordered_json file_ack_message(const std::string& id, std::uint64_t bytes);

// Characters (Unicode scalar values; an invalid sequence counts as one).
std::size_t char_count(std::string_view text);

}  // namespace molvex_host
