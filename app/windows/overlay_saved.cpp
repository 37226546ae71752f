/*
 * Reads and writes the bar's saved position as a small JSON document. overlay_saved_format turns a
 * SavedPosition into a compact object. overlay_saved_parse accepts either that object or a
 * four-element array in the order cx, y, side, display, and rejects wrong types, an unknown side,
 * a display that is not four numbers, or a repeated top-level key. overlay_saved_read caps the
 * file at 64 KiB before parsing, and overlay_saved_write writes a per-process temporary file
 * beside the target and renames it into place.
 */
#include "app/windows/overlay_saved.hpp"

#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/base/json_read.hpp"
#include "core/config_store.hpp"

namespace molvex_app {
namespace {

using Json = nlohmann::ordered_json;

// Files longer than this are rejected by overlay_saved_read without being parsed.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// These spellings must match the strings side_of accepts, or a written file would not read back.
const char* side_name(OverlaySide side) {
  switch (side) {
    case OverlaySide::left: return "left";
    case OverlaySide::right: return "right";
    case OverlaySide::center: break;
  }
  return "center";
}

// Only the exact lower-case strings map to a side; any other string, or a non-string, yields none,
// and that fails the whole parse.
std::optional<OverlaySide> side_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "left") return OverlaySide::left;
  if (s == "right") return OverlaySide::right;
  if (s == "center") return OverlaySide::center;
  return std::nullopt;
}

// The parsed value keeps only the first of repeated keys; a second pass that builds nothing tells
// whether the top-level object repeated one (the text already passed json_read's depth bound).
struct TopKeysSax : nlohmann::json_sax<Json> {
  // Counts open objects and arrays, so only keys of the outermost object (depth 1) are recorded
  // and nested objects may repeat keys freely.
  int depth = 0;
  bool repeated = false;
  std::set<std::string> keys;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { ++depth; return true; }
  bool key(string_t& k) override {
    // insert reports false for a key already present, so {"cx":1,"cx":2} sets repeated.
    if (depth == 1 && !keys.insert(k).second) repeated = true;
    return true;
  }
  bool end_object() override { --depth; return true; }
  bool start_array(std::size_t) override { ++depth; return true; }
  bool end_array() override { --depth; return true; }
  // Returning false ends the pass at the first syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Integers and floats both pass is_number and become doubles; one non-number display element, as
// in [0,0,"1920",1080], fails the whole position.
std::optional<SavedPosition> from_values(const Json& cx, const Json& y, const Json& side, const Json& display) {
  if (!cx.is_number() || !y.is_number() || !display.is_array() || display.size() != 4) return std::nullopt;
  auto s = side_of(side);
  if (!s) return std::nullopt;
  SavedPosition saved;
  saved.cx = cx.get<double>();
  saved.y = y.get<double>();
  saved.side = *s;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!display[i].is_number()) return std::nullopt;
    saved.display[i] = display[i].get<double>();
  }
  return saved;
}

}  // namespace

std::filesystem::path overlay_pos_path(const std::filesystem::path& data_dir) { return data_dir / "overlay-pos.json"; }

std::string overlay_saved_format(const SavedPosition& saved) {
  // Doubles are written in their shortest exact form with a fractional part ("1234.0"); a value
  // that is not finite becomes null.
  Json display = Json::array();
  for (double v : saved.display) display.push_back(v);
  Json doc = Json::object();
  doc["cx"] = saved.cx;
  doc["y"] = saved.y;
  doc["side"] = side_name(saved.side);
  doc["display"] = std::move(display);
  return doc.dump();
}

std::optional<SavedPosition> overlay_saved_parse(std::string_view text) {
  auto doc = molvex_core::json_read(text);
  if (!doc) return std::nullopt;
  // The array layout is positional: exactly four elements, and there are no keys to repeat.
  if (doc->is_array()) {
    if (doc->size() != 4) return std::nullopt;
    return from_values((*doc)[0], (*doc)[1], (*doc)[2], (*doc)[3]);
  }
  if (!doc->is_object()) return std::nullopt;
  // A missing key fails the parse; extra keys beside these four are allowed.
  for (const char* key : {"cx", "y", "side", "display"}) {
    if (!doc->contains(key)) return std::nullopt;
  }
  // The result of sax_parse is ignored; only the repeated flag is used.
  TopKeysSax sax;
  (void)Json::sax_parse(text, &sax);
  if (sax.repeated) return std::nullopt;
  return from_values((*doc)["cx"], (*doc)["y"], (*doc)["side"], (*doc)["display"]);
}

std::optional<SavedPosition> overlay_saved_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Asking for one byte more than the limit is how an oversize file is caught: a 65536-byte file
  // gives got == 65536 and passes, while a longer one gives 65537 and is rejected.
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxFileBytes) return std::nullopt;
  bytes.resize(got);
  return overlay_saved_parse(bytes);
}

bool overlay_saved_write(const std::filesystem::path& path, const SavedPosition& saved) {
  const std::string text = overlay_saved_format(saved);
  std::filesystem::path tmp = path;
  // The pid suffix keeps two running processes from writing the same temporary file.
  tmp += fmt::format(".{}.tmp", ::getpid());
  // A truthy result from store_write_private_file is taken as failure: the temporary file is
  // removed and false returned.
  if (molvex_core::store_write_private_file(tmp, text)) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return false;
  }
  std::error_code ec;
  // The target is replaced only by the rename; if the rename fails, the temporary file is removed
  // so it does not linger.
  std::filesystem::rename(tmp, path, ec);
  if (!ec) return true;
  std::filesystem::remove(tmp, ec);
  return false;
}

}  // namespace molvex_app
