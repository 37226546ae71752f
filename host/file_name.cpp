/*
 * Turns a name offered by the viewer into a single-component local file name, and builds the
 * numbered variants used when a name is taken. sanitize_file_name keeps the last path component,
 * replaces control and reserved characters with an underscore, trims dots and whitespace at both
 * ends and prefixes a reserved device name with an underscore. It then shortens the result in two
 * stages: a UTF-16 cut of stem and extension for long names, then a byte cut. split_file_ext
 * decides where the extension starts for both shortening and numbering, so a copy number lands
 * before the extension.
 */
#include "host/file_name.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace molvex_host {
namespace {

constexpr std::size_t kLongNameBytes = 201;  // at or above: stem and extension are cut in UTF-16 units
constexpr std::size_t kStemUnits = 80;
constexpr std::size_t kExtUnits = 20;
constexpr std::size_t kMaxNameBytes = 249;   // 255 minus " (999)"
constexpr std::size_t kKeptExtBytes = 33;    // a longer extension is dropped by the byte cut

bool is_replaced(char32_t c) {
  if (c < 0x20) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

bool is_trimmed(char32_t c) { return c == U'.' || molvex_core::is_unicode_whitespace(c); }

// Example: U"..a b. " becomes U"a b"; a name made only of dots and spaces becomes empty.
std::u32string trim_both(std::u32string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_trimmed(s[b])) ++b;
  while (e > b && is_trimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim_end_utf8(std::string_view text) {
  auto cps = molvex_core::to_code_points(text);
  while (!cps.empty() && is_trimmed(cps.back())) cps.pop_back();
  return molvex_core::from_code_points(cps);
}

// The longest prefix of whole characters of a valid UTF-8 text within max_bytes.
std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  // pos and keep advance together, and the loop stops at the first character whose end would pass
  // max_bytes, so a multi-byte character is never split. Example: "aé" (3 bytes) with max_bytes 2
  // gives "a".
  std::size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    molvex_core::next_code_point(text, next);
    if (next > max_bytes) break;
    keep = pos = next;
  }
  return std::string(text.substr(0, keep));
}

bool is_reserved_device(std::string_view name) {
  // Only the part before the first dot counts, and only ASCII letters are lowered, so "CON.txt"
  // and "Com1.tar.gz" match while "console" does not.
  std::string first(name.substr(0, name.find('.')));
  for (char& c : first) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (first == "con" || first == "prn" || first == "aux" || first == "nul") return true;
  return first.size() == 4 && (first.starts_with("com") || first.starts_with("lpt")) && first[3] >= '0' &&
         first[3] <= '9';
}

}  // namespace

std::string_view split_file_ext(std::string_view name) {
  auto dot = name.rfind('.');
  // The last dot starts the extension; a name with no dot, or whose last dot is its first
  // character (".bashrc"), has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string take_chars_within_utf16(std::string_view text, std::size_t max_units) {
  return molvex_core::clip_utf16(text, max_units);
}

std::string sanitize_file_name(std::string_view offered) {
  auto cps = molvex_core::to_code_points(offered);
  // Only the last path component counts, whichever separator the viewer's system uses.
  auto sep = cps.find_last_of(U"/\\");
  // sep + 1 drops the separator too; a name ending in a separator becomes empty and yields
  // kUnnamedFile.
  if (sep != std::u32string::npos) cps.erase(0, sep + 1);
  for (char32_t& c : cps) {
    if (is_replaced(c)) c = U'_';
  }
  std::string name = molvex_core::from_code_points(trim_both(std::move(cps)));
  if (is_reserved_device(name)) name.insert(0, "_");
  if (name.empty()) return kUnnamedFile;

  // Example: a 300-byte ASCII name ending in ".txt" keeps 80 stem units plus ".txt", 84 bytes, so
  // the byte cut below is skipped.
  if (name.size() >= kLongNameBytes) {
    // The stem and the extension are cut separately and the extension appended once.
    std::string_view ext = split_file_ext(name);
    std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    name = take_chars_within_utf16(stem, kStemUnits) + take_chars_within_utf16(ext, kExtUnits);
  }
  // Reached when the UTF-16 cut still leaves too many bytes. Example: 80 three-byte characters
  // (240 bytes) plus a 16-byte extension is 256 bytes; the stem is cut to 233 bytes, 77
  // characters, and the result is 247 bytes.
  if (name.size() > kMaxNameBytes) {
    std::string ext(split_file_ext(name));
    // The stem is still measured from a fresh split, so it excludes the extension; with ext
    // cleared, the stem gets all 249 bytes and the name ends without an extension.
    if (ext.size() >= kKeptExtBytes) ext.clear();
    std::string_view stem = std::string_view(name).substr(0, name.size() - split_file_ext(name).size());
    std::string cut = trim_end_utf8(cut_bytes(stem, kMaxNameBytes - ext.size()));
    // When trimming leaves nothing, the whole name, extension included, is cut by bytes instead.
    name = cut.empty() ? cut_bytes(name, kMaxNameBytes) : cut + ext;
  }
  return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::string_view ext = split_file_ext(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // Example: "a.tar.gz" with n 2 gives "a.tar (2).gz".
  return fmt::format("{} ({}){}", stem, n, ext);
}

}  // namespace molvex_host
