// The "file" channel's text messages and the offered file names come straight from the viewer.
// Whatever is offered, the saved name stays one non-empty component inside the downloads folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "host/files/file_messages.hpp"
#include "host/files/file_name.hpp"

using namespace molvex_host;

namespace {

void check_name(std::string_view offered) {
  std::string name = sanitize_file_name(offered);
  if (name.empty() || name.size() > 249 || name == "." || name == ".." || name.front() == '.') __builtin_trap();
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\') __builtin_trap();
  }
  // Valid UTF-8: decoding and encoding again gives the same bytes.
  if (molvex_core::from_code_points(molvex_core::to_code_points(name)) != name) __builtin_trap();
  if (numbered_file_name(name, 999).size() > 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parse_file_message(text);
  if (auto* start = std::get_if<FileStartMsg>(&message)) {
    if (start->id.empty() || char_count(start->id) > kMaxFileIdChars) __builtin_trap();
    check_name(start->name);
  }
  check_name(text);
  // The same bytes as the name of a well-formed start message.
  std::string valid = molvex_core::from_code_points(molvex_core::to_code_points(text));
  nlohmann::ordered_json m = {{"t", "file-start"}, {"id", "f"}, {"name", valid}, {"size", size}};
  auto wrapped = parse_file_message(m.dump());
  if (char_count(valid) <= kMaxFileNameChars &&
      !std::holds_alternative<FileStartMsg>(wrapped)) {
    __builtin_trap();
  }
  return 0;
}
