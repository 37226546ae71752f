/*
 * Extracts the DTLS fingerprint entries from SDP text and MACs them under the session key.
 * sdp_fingerprints turns the text into code points with next_code_point, runs parse_line at the
 * start of every line and collects the accepted entries in a sorted set before joining them.
 * fingerprint_mac adds the label and the description type and passes the text to hmac_sha256_hex.
 * verify_fingerprint_mac compares the result with hex_ct_eq.
 */
#include "core/auth/fingerprint_mac.hpp"

#include <set>
#include <vector>

#include "core/auth/hex.hpp"
#include "core/auth/labels.hpp"
#include "core/base/text.hpp"

namespace molvex_core::auth {
namespace {

// Compared at the very start of a line and case-sensitive.
constexpr std::u32string_view kPrefix = U"a=fingerprint:";

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029; }

bool is_algorithm_char(char32_t c) {
  return c == U'-' || (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_value_char(char32_t c) {
  return c == U':' || (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f');
}

// These are applied only to characters that already passed the ASCII class checks, so the
// narrowing cast loses nothing.
char ascii_lower(char32_t c) { return static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c); }
char ascii_upper(char32_t c) { return static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c); }

// The entry of the line starting at `start`, or "" when the line does not have the exact form.
// Every accepted character is ASCII except whitespace, which is not copied.
std::string parse_line(const std::u32string& text, std::size_t start) {
  std::size_t i = start;
  if (text.compare(i, kPrefix.size(), kPrefix) != 0) return {};
  i += kPrefix.size();
  // Example: "a=fingerprint:SHA-256  ab:cd " becomes "sha-256 AB:CD". The run of whitespace is
  // collapsed into one space.
  std::string entry;
  while (i < text.size() && is_algorithm_char(text[i])) entry.push_back(ascii_lower(text[i++]));
  if (entry.empty()) return {};
  std::size_t blank_start = i;
  while (i < text.size() && is_js_whitespace(text[i])) ++i;
  // At least one whitespace character must separate the algorithm from the value.
  if (i == blank_start) return {};
  entry.push_back(' ');
  std::size_t value_start = i;
  while (i < text.size() && is_value_char(text[i])) entry.push_back(ascii_upper(text[i++]));
  if (i == value_start) return {};
  // Any character other than whitespace after the value, as in "ab:cd x", rejects the whole line.
  for (; i < text.size() && !is_line_break(text[i]); ++i) {
    if (!is_js_whitespace(text[i])) return {};
  }
  return entry;
}

}  // namespace

std::string sdp_fingerprints(std::string_view sdp) {
  std::u32string text;
  text.reserve(sdp.size());
  // The whole input is converted first, so that U+2028, U+2029 and whitespace can be tested per
  // code point.
  for (std::size_t pos = 0; pos < sdp.size();) text.push_back(next_code_point(sdp, pos));

  std::set<std::string> entries;  // byte order, duplicates dropped
  for (std::size_t start = 0;;) {
    if (std::string entry = parse_line(text, start); !entry.empty()) entries.insert(std::move(entry));
    std::size_t i = start;
    while (i < text.size() && !is_line_break(text[i])) ++i;
    // The loop stops after the last line, including an empty one that follows a trailing break.
    if (i >= text.size()) break;
    start = i + 1;  // CR LF is two breaks with an empty line between them
  }

  std::string list;
  for (const std::string& entry : entries) {
    if (!list.empty()) list.push_back(',');
    list += entry;
  }
  return list;
}

std::optional<std::string> fingerprint_mac(const SessionKey& key, std::string_view type, std::string_view sdp) {
  std::string list = sdp_fingerprints(sdp);
  // With no fingerprints no MAC is produced, so verification fails instead of MACing an empty
  // list.
  if (list.empty()) return std::nullopt;
  std::string message = std::string(kLabelFingerprintMac) + "|" + std::string(type) + "|" + list;
  return hmac_sha256_hex(key, message);
}

bool verify_fingerprint_mac(const SessionKey& key, std::string_view type, std::string_view sdp,
                            std::string_view received) {
  std::optional<std::string> expected = fingerprint_mac(key, type, sdp);
  return expected && hex_ct_eq(received, *expected);
}

std::string json_extract_sdp(const nlohmann::ordered_json* value) {
  // Null, numbers, arrays and other values give "", which then yields no MAC.
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    const nlohmann::ordered_json* sdp = json_member(*value, "sdp");
    if (sdp != nullptr && sdp->is_string()) return sdp->get<std::string>();
  }
  return {};
}

}  // namespace molvex_core::auth
