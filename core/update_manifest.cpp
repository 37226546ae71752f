/*
 * Parses and compares dotted version texts, picks localised manifest values, tidies release notes,
 * and checks download addresses against a domain allowlist. Every function is a plain transform of
 * its input; a rejected input gives an empty optional, false, or a shorter list.
 */
#include "core/update_manifest.hpp"

#include <algorithm>

#include "core/base/utf8_check.hpp"
#include "core/base/text.hpp"

namespace molvex_core {
namespace {

constexpr std::size_t kMaxVersionParts = 4;
constexpr std::size_t kMaxVersionDigits = 15;  // 15 digits always fit in 64 bits

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> version_components(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxVersionDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  std::string s = trim_unicode_whitespace(text);
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  // For example, " v1.2.3-beta+7 " becomes "1.2.3", and "1.2 rc" becomes "1.2".
  rest = rest.substr(0, rest.find_first_of("-+ "));

  Version version;
  while (true) {
    const std::size_t dot = rest.find('.');
    // This is checked before each piece is read, so a fifth piece makes the text no version at
    // all: "1.2.3.4.5" gives none rather than being cut short.
    if (version.size() == kMaxVersionParts) return std::nullopt;
    auto part = version_components(rest.substr(0, dot));
    // An empty piece, as in "", "1..2" or "1.", fails here.
    if (!part) return std::nullopt;
    version.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  // For example, [1,2] against [1,2,1]: index 2 compares 0 with 1, so the first version is less.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::optional<bool> version_is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b) return std::nullopt;
  // Equal versions, such as "1.2" and "v1.2.0", give false.
  return compare_versions(*a, *b) == std::strong_ordering::greater;
}

std::optional<nlohmann::ordered_json> pick_localized(const nlohmann::ordered_json& value, std::string_view lang) {
  if (!value.is_object()) return std::nullopt;
  if (auto it = value.find(lang); it != value.end()) return *it;
  if (auto it = value.find("zh"); it != value.end()) return *it;
  return std::nullopt;
}

std::vector<std::string> update_note_lines(const nlohmann::ordered_json& items) {
  std::vector<std::string> lines;
  if (!items.is_array()) return lines;
  for (const auto& item : items) {
    // Only kept lines are counted, so skipped items do not use up the three.
    if (lines.size() == kNoteLines) break;
    const auto* text = item.get_ptr<const std::string*>();
    if (!text) continue;
    std::u32string line;
    bool pending_blank = false;
    for (char32_t c : to_code_points(*text)) {
      if (is_unicode_whitespace(c)) {
        // Leading blanks never set the flag, and trailing ones are dropped, because the flag only
        // takes effect before a later character.
        pending_blank = !line.empty();
        continue;
      }
      if (pending_blank) line += U' ';
      pending_blank = false;
      line += c;
    }
    if (line.empty()) continue;
    // Length is counted in code points: a 201-character line becomes 199 characters plus "…", 200
    // in all.
    if (line.size() > kNoteChars) {
      line.resize(kNoteChars - 1);
      line += U'\u2026';
    }
    lines.push_back(from_code_points(line));
  }
  return lines;
}

bool host_matches_allowlist(std::string_view host) {
  for (std::string_view domain : kUpdateAllowedDomains) {
    if (host == domain) return true;
    // A subdomain: the dot keeps "evilgithub.com" from matching "github.com".
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> update_validate_download_url(std::string_view url) {
  // Ill-formed UTF-8 cannot be checked character by character; such an address is refused.
  if (!is_valid_utf8(url)) return std::nullopt;
  const std::u32string trimmed = to_code_points(trim_unicode_whitespace(url));
  for (char32_t c : trimmed) {
    // Blanks inside the address, backslashes, and C0 or C1 controls refuse it; blanks at the ends
    // were trimmed just before.
    if (is_unicode_whitespace(c) || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  const std::string text = from_code_points(trimmed);
  if (text.size() > kMaxUpdateUrlBytes) return std::nullopt;

  constexpr std::string_view kScheme = "https://";
  if (!starts_with_ignoring_case(text, kScheme) || text.size() == kScheme.size()) return std::nullopt;
  const std::string_view after_scheme = std::string_view(text).substr(kScheme.size());
  const std::size_t authority_end = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
  const std::string_view authority = after_scheme.substr(0, authority_end);
  // No user information, no port, no IPv6 literal.
  if (authority.empty() || authority.find_first_of("@:[") != std::string_view::npos) return std::nullopt;

  std::string host;
  for (char c : authority) {
    const char l = ascii_lower(c);
    // Only ASCII letters, digits, "-" and "." pass, so a host with non-ASCII characters is
    // refused.
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.')) return std::nullopt;
    host += l;
  }
  if (!host_matches_allowlist(host)) return std::nullopt;
  const std::string_view rest = after_scheme.substr(authority_end);
  return std::string(kScheme) + host + (rest.empty() ? std::string("/") : std::string(rest));
}

nlohmann::ordered_json update_info_to_json(const UpdateInfo& info) {
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const auto& line : info.notes) notes.push_back(line);
  // The page and download addresses are left out; hasDownload only says whether a checked address
  // exists.
  return nlohmann::ordered_json{{"version", info.version},
                                {"current", info.current},
                                {"date", info.date},
                                {"notes", std::move(notes)},
                                {"hasDownload", info.download.has_value()}};
}

}  // namespace molvex_core
