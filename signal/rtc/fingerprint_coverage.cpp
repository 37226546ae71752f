/*
 * Checks that every fingerprint attribute the SDP parser sees is one of the covered entries. The
 * covered list is split on commas and lower-cased into a set; the SDP is parsed with the platform
 * parser, and session attributes and then each media section's attributes are scanned. An
 * attribute counts as a fingerprint when its key, trimmed of Unicode white space and lower-cased,
 * equals "fingerprint", and its lower-cased value must then be in the set. The result is an error
 * on parse failure, on any uncovered fingerprint, or when none is found.
 */
#include "signal/rtc/fingerprint_coverage.hpp"

#include <set>
#include <variant>

#include <fmt/format.h>

#include "platform/webrtc/sdp/sdp_parser.hpp"

namespace molvex_signal::rtc {
namespace sdp = molvex_platform::webrtc::sdp;
namespace {

// Only A to Z are folded; other bytes, including UTF-8 ones, compare exactly.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 code point starting at s[i]; 0xFFFD and length 1 for bad bytes, which are
// never white space, so trimming stops there.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // Lead byte classes: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation byte
  // or 0xF8 and above gives 0 and so 0xFFFD.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  // 0x7f >> len keeps the lead byte's payload bits. For "\xC2\xA0": 0xC2 & 0x1f = 0x02, then (0x02
  // << 6) | (0xA0 & 0x3f) = 0xA0, a no-break space, which trimming removes.
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cont & 0x3f);
  }
  return {c, len};
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode_at(s, 0);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto [c, len] = decode_at(s, start);
    // If the decoded code point does not end exactly at the string's end, a stray byte is there
    // and trimming stops.
    if (start + len != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

bool is_fingerprint_attr(std::string_view key) { return ascii_lower(trim_unicode(key)) == "fingerprint"; }

std::optional<std::string> verify_sdp_fingerprints_covered(SdpType type, std::string_view sdp_text,
                                                           std::string_view covered) {
  const std::string_view word = sdp::to_string(type);
  std::set<std::string> allowed;
  size_t pos = 0;
  // Empty pieces are skipped and entries are not trimmed: "sha-256 AB,,sha-1 CD," yields two
  // entries, and " sha-1 CD" would keep its leading space.
  while (pos <= covered.size()) {
    size_t end = covered.find(',', pos);
    if (end == std::string_view::npos) end = covered.size();
    if (end > pos) allowed.insert(ascii_lower(covered.substr(pos, end - pos)));
    pos = end + 1;
  }

  auto parsed = sdp::parse_sdp(sdp_text);
  if (auto* e = std::get_if<sdp::SdpError>(&parsed)) return fmt::format("解析 {} 失败：{}", word, e->text);
  const auto& desc = std::get<sdp::SessionDescription>(parsed);

  size_t seen = 0;
  auto check = [&](const std::vector<sdp::Attribute>& attributes) -> bool {
    for (const auto& a : attributes) {
      if (!is_fingerprint_attr(a.key)) continue;
      // A fingerprint without a value looks up "", which the set never holds, so it counts as
      // uncovered.
      if (!allowed.count(ascii_lower(a.value.value_or("")))) return false;
      ++seen;
    }
    return true;
  };
  bool ok = check(desc.attributes);
  // Media sections are checked only while everything so far is covered.
  for (size_t i = 0; ok && i < desc.media.size(); ++i) ok = check(desc.media[i].attributes);
  if (!ok) return fmt::format("{} 里有未经 fmac 认证的 DTLS 指纹", word);
  // Having no fingerprint at all is refused too, so a description cannot pass just by dropping
  // them.
  if (seen == 0) return fmt::format("{} 里没有 DTLS 指纹", word);
  return std::nullopt;
}

}  // namespace molvex_signal::rtc
