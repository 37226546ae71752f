#pragma once
// Pure helpers of the update check: version texts, localised manifest values, release-note lines,
// the address check for pages and downloads, and the page's form of an available update. No state,
// no input or output; safe from any thread. Nothing here throws on a malformed manifest.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace molvex_core {

// 1 to 4 numbers, most significant first.
using Version = std::vector<std::uint64_t>;

// One dot-separated piece: 1 to 15 ASCII digits (leading zeros allowed), else none.
std::optional<std::uint64_t> version_components(std::string_view piece);
// Trims Unicode white space, drops one leading "v"/"V", cuts at the first "-", "+" or blank, then
// reads 1 to 4 pieces. Anything else is not a version.
std::optional<Version> parse_version(std::string_view text);
// Part by part from the left, a missing part counting as 0: 1.2 == 1.2.0 < 1.2.1.
std::strong_ordering compare_versions(const Version& a, const Version& b);
// Whether `candidate` is newer than `current`; none when either is not a version.
std::optional<bool> version_is_newer(std::string_view candidate, std::string_view current);

// value[lang], else value["zh"], else none; a value that is not an object gives none.
std::optional<nlohmann::ordered_json> pick_localized(const nlohmann::ordered_json& value, std::string_view lang);

inline constexpr std::size_t kNoteLines = 3;
inline constexpr std::size_t kNoteChars = 200;
// At most three tidy lines from an array of notes: non-texts skipped, white space collapsed to single
// blanks and trimmed, empty lines skipped, a line past 200 characters cut to 199 and "…".
std::vector<std::string> update_note_lines(const nlohmann::ordered_json& items);

// The update host's domain, then the two code-hosting services that may also serve releases.
inline constexpr std::string_view kUpdateHostDomain = "molvex.app";
inline constexpr std::array<std::string_view, 3> kUpdateAllowedDomains = {kUpdateHostDomain, "github.com",
                                                                            "gitee.com"};
// host (lower case) equals an allowed domain or is a subdomain of one at any depth.
bool host_matches_allowlist(std::string_view host);
inline constexpr std::size_t kMaxUpdateUrlBytes = 2048;
// An https address on an allowed host, rebuilt as "https://" + lower-case host + the rest ("/" when
// empty); none for anything else (other scheme, port, user information, white space, controls...).
std::optional<std::string> update_validate_download_url(std::string_view url);

struct UpdateInfo {
  std::string version;             // the manifest's version
  std::string current;             // the running version
  std::string date;
  std::vector<std::string> notes;  // from update_note_lines
  std::string page;                // release page address
  std::optional<std::string> download;  // only an address that passed update_validate_download_url
  bool newer = false;              // version is newer than current
};

// {"version", "current", "date", "notes", "hasDownload"} in this order; the addresses stay native.
nlohmann::ordered_json update_info_to_json(const UpdateInfo& info);

}  // namespace molvex_core
