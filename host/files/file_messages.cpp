/*
 * Parses the viewer's JSON text on the file channel into a variant and builds the host's replies.
 * file_message_from_json accepts only objects whose string "t" is "file-start" or "file-end", and
 * checks each field's type and length. Anything else maps to monostate, so callers test one case
 * for every kind of bad input. The replies use ordered_json, so keys come out in insertion order.
 */
#include "host/files/file_messages.hpp"

#include <cmath>
#include <limits>

#include "core/base/json_read.hpp"
#include "core/base/text.hpp"

namespace molvex_host {

using Json = nlohmann::ordered_json;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each call moves pos past one character; "héllo", 6 bytes, gives 5.
  for (std::size_t pos = 0; pos < text.size(); ++n) molvex_core::next_code_point(text, pos);
  return n;
}

FileChannelMessage file_message_from_json(const Json& value) {
  if (!value.is_object()) return {};
  auto t = value.find("t");
  if (t == value.end() || !t->is_string()) return {};
  const auto& kind = t->get_ref<const std::string&>();
  if (kind == "file-start") {
    auto id = value.find("id");
    auto name = value.find("name");
    auto size = value.find("size");
    if (id == value.end() || !id->is_string() || name == value.end() || !name->is_string() ||
        size == value.end() || !size->is_number()) {
      return {};
    }
    const auto& id_text = id->get_ref<const std::string&>();
    const auto& name_text = name->get_ref<const std::string&>();
    std::size_t id_chars = char_count(id_text);
    // Lengths are counted in characters, not bytes; an empty id is refused, an empty name passes.
    if (id_chars == 0 || id_chars > kMaxFileIdChars || char_count(name_text) > kMaxFileNameChars) return {};
    std::uint64_t bytes = 0;
    // A JSON number arrives as unsigned, signed or floating; each branch yields a non-negative
    // 64-bit count.
    if (size->is_number_unsigned()) {
      bytes = size->get<std::uint64_t>();
    } else if (size->is_number_integer()) {
      auto v = size->get<std::int64_t>();
      if (v < 0) return {};
      bytes = static_cast<std::uint64_t>(v);
    } else {
      double d = size->get<double>();
      if (std::isnan(d) || std::isinf(d) || d < 0) return {};  // -0 is not below 0
      d = std::floor(d);
      // A fraction is dropped (12.9 gives 12), and 2^64 or more saturates at the maximum instead
      // of converting out of range.
      bytes = d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
    }
    return FileStartMsg{id_text, name_text, bytes};
  }
  if (kind == "file-end") {
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return {};
    // Any string id is accepted here, without file-start's length check.
    return FileEndMsg{id->get<std::string>()};
  }
  return {};
}

FileChannelMessage parse_file_message(std::string_view text) {
  auto value = molvex_core::json_read(text);
  if (!value) return {};
  return file_message_from_json(*value);
}

Json file_pause_message() { return Json{{"t", "file-pause"}}; }
Json file_resume_message() { return Json{{"t", "file-resume"}}; }

Json file_done_message(const std::string& id, const std::string& path) {
  Json m = Json::object();
  m["t"] = "file-done";
  m["id"] = id;
  m["path"] = path;
  return m;
}

Json file_ack_message(const std::string& id, std::uint64_t bytes) {
  Json m = Json::object();
  m["t"] = "file-ack";
  m["id"] = id;
  m["bytes"] = bytes;
  return m;
}

Json file_failed_message(const std::string& id, const std::string& error) {
  // A failure is a file-done with an empty path plus an error key, so keys come out as t, id,
  // path, error.
  Json m = file_done_message(id, "");
  m["error"] = error;
  return m;
}

}  // namespace molvex_host
