#include "host/files/file_name.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace molvex_host {
namespace {

constexpr std::size_t kLongNameBytes = 201;  // at or above: stem and extension are cut in UTF-16 units
constexpr std::size_t kStemUnits = 80;
constexpr std::size_t kExtUnits = 20;
constexpr std::size_t kMaxNameBytes = 249;   // 255 minus " (999)"
constexpr std::size_t kKeptExtBytes = 33;    // a longer extension is dropped by the byte cut
constexpr std::size_t kPartStemBytes = 200;  // ".stem.xxxxxxxx.molvex-part" within 255 bytes
constexpr std::string_view kPartSuffix = ".molvex-part";

bool is_replaced(char32_t c) {
  // C0, DEL and C1 controls.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0x2028 || c == 0x2029) return true;  // line and paragraph separators
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

// Invisible format characters (bidi overrides and isolates, zero-width characters, the BOM, soft
// hyphen, tags): they let a name read differently from what it is, as "invoice\u202Efdp.exe".
bool is_dropped(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

// One spelling per name: NFD and NFC forms of a name would otherwise make two look-alike files.
std::u32string to_nfc(const std::u32string& cps) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return cps;
  icu::UnicodeString text = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()),
                                                          static_cast<int32_t>(cps.size()));
  icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return cps;
  std::u32string out(static_cast<std::size_t>(normal.countChar32()), U'\0');
  normal.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  return U_FAILURE(status) ? cps : out;
}

bool is_trimmed(char32_t c) { return c == U'.' || molvex_core::is_unicode_whitespace(c); }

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
  if (sep != std::u32string::npos) cps.erase(0, sep + 1);
  std::erase_if(cps, is_dropped);
  for (char32_t& c : cps) {
    if (is_replaced(c)) c = U'_';
  }
  cps = to_nfc(cps);
  std::string name = molvex_core::from_code_points(trim_both(std::move(cps)));
  if (is_reserved_device(name)) name.insert(0, "_");
  if (name.empty()) return kUnnamedFile;

  if (name.size() >= kLongNameBytes) {
    // The stem and the extension are cut separately and the extension appended once.
    std::string_view ext = split_file_ext(name);
    std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    name = take_chars_within_utf16(stem, kStemUnits) + take_chars_within_utf16(ext, kExtUnits);
  }
  if (name.size() > kMaxNameBytes) {
    std::string ext(split_file_ext(name));
    if (ext.size() >= kKeptExtBytes) ext.clear();
    std::string_view stem = std::string_view(name).substr(0, name.size() - split_file_ext(name).size());
    std::string cut = trim_end_utf8(cut_bytes(stem, kMaxNameBytes - ext.size()));
    name = cut.empty() ? cut_bytes(name, kMaxNameBytes) : cut + ext;
  }
  return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::string_view ext = split_file_ext(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::string part_file_name(std::string_view name, std::uint32_t tag) {
  std::string stem = cut_bytes(name, kPartStemBytes);
  return fmt::format(".{}.{:08x}{}", stem, tag, kPartSuffix);
}

bool is_part_file_name(std::string_view name) {
  if (name.size() <= 1 + 9 + kPartSuffix.size() || name.front() != '.' || !name.ends_with(kPartSuffix)) return false;
  // ".TAG" right before the suffix: a user's own ".notes.molvex-part" is not ours to delete.
  std::string_view tag = name.substr(name.size() - kPartSuffix.size() - 9, 9);
  if (tag.front() != '.') return false;
  for (char c : tag.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace molvex_host
