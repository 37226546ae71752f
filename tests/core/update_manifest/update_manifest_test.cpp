/*
 * Tests the update-manifest helpers as pure functions: version parsing and ordering, choosing a
 * localized manifest field, tidying release-note lines, and vetting download addresses against a
 * host allowlist. Table cases pin exact outcomes. A seeded random test splices address fragments
 * to check that anything the validator accepts still meets its rules.
 */
#include "core/update_manifest.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using molvex_core::compare_versions;
using molvex_core::parse_version;
using molvex_core::Version;
using Json = nlohmann::ordered_json;

TEST(UpdateManifest, ParsesVersionTexts) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // From the cases: white space, Unicode included, is trimmed, and one leading v or V is dropped.
  // The text is then cut at the first blank, '-' or '+'. What remains must be one to four
  // dot-separated ASCII digit runs of at most 15 digits each.
  const Case cases[] = {
      {"0.2.3", Version{0, 2, 3}},
      {"v1.2", Version{1, 2}},
      {"V1.2", Version{1, 2}},
      {"  \t1.2.3\n", Version{1, 2, 3}},
      {"\u3000v1.2\u00a0", Version{1, 2}},          // Unicode white space at both ends
      {"1.2.3-beta.1", Version{1, 2, 3}},
      {"1.2.3+build.7", Version{1, 2, 3}},
      {"0.2.3 Corvin", Version{0, 2, 3}},           // an edition word after a blank
      {"1.2.3.4", Version{1, 2, 3, 4}},
      {"007", Version{7}},
      {"999999999999999.1", Version{999999999999999, 1}},  // 15 digits
      {"1.2.3.4.5", std::nullopt},                  // five parts
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v", std::nullopt},
      {"vv1.2", std::nullopt},                      // only one "v" is dropped
      {"v 1.2", std::nullopt},                      // the blank cuts the text to nothing
      {"1000000000000000", std::nullopt},           // 16 digits
      {"1.2a", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.-2", std::nullopt},                       // cut at "-": "1." has an empty piece
      {"1\t.2", std::nullopt},                      // only a blank cuts, other white space fails
      {"１.２", std::nullopt},                      // fullwidth digits are not ASCII
      {"1.2\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(UpdateManifest, ComparesVersionsWithMissingPartsAsZero) {
  struct Case {
    const char *a, *b;
    std::strong_ordering order;
  };
  // Missing parts count as zero, so 1.2 equals 1.2.0. Parts compare as numbers, so 1.10 is above
  // 1.9. A pre-release or build suffix is cut off by parsing and plays no part.
  const Case cases[] = {
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.2", "1.2.1", std::strong_ordering::less},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"0.3", "0.2.3", std::strong_ordering::greater},
      {"0.2.4-rc1", "0.2.3", std::strong_ordering::greater},
      {"0.2.3+5", "0.2.3", std::strong_ordering::equal},
      {"v0.2.3.0", "0.2.3", std::strong_ordering::equal},
      {"999999999999999", "1.999999999999999", std::strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(*parse_version(c.a), *parse_version(c.b)), c.order) << c.a << " vs " << c.b;
  // version_is_newer takes the candidate first and the running version second. It answers nullopt
  // when either fails to parse, as with the five-part text or the word dev.
  EXPECT_EQ(molvex_core::version_is_newer("0.2.4", "0.2.3 Corvin"), true);
  EXPECT_EQ(molvex_core::version_is_newer("0.2.3", "0.2.3 Corvin"), false);
  EXPECT_EQ(molvex_core::version_is_newer("1.2.3.4.5", "0.2.3"), std::nullopt);
  EXPECT_EQ(molvex_core::version_is_newer("1.0", "dev"), std::nullopt);
}

TEST(UpdateManifest, PicksTheLanguageThenChinese) {
  const Json both = {{"zh", "中文"}, {"en", "English"}};
  const Json zh_only = {{"zh", Json::array({"a"})}};
  // The requested language is used when present, otherwise the zh entry, otherwise nullopt; input
  // that is not an object always gives nullopt.
  EXPECT_EQ(molvex_core::pick_localized(both, "en"), Json("English"));
  EXPECT_EQ(molvex_core::pick_localized(both, "ja"), Json("中文"));
  EXPECT_EQ(molvex_core::pick_localized(zh_only, "ja"), Json::array({"a"}));
  EXPECT_EQ(molvex_core::pick_localized(Json{{"en", 1}}, "ja"), std::nullopt);
  EXPECT_EQ(molvex_core::pick_localized(Json{{"ja", nullptr}}, "ja"), Json(nullptr)) << "a present null is a value";
  for (const Json& not_object : {Json::array({"zh"}), Json("zh"), Json(3), Json(nullptr)}) {
    EXPECT_EQ(molvex_core::pick_localized(not_object, "zh"), std::nullopt) << not_object.dump();
  }
}

TEST(UpdateManifest, TidiesAtMostThreeNoteLines) {
  // Expected: strings only, blank ones skipped, white space runs collapsed to one space and
  // trimmed, and the list stopped after three kept lines, so fourth is dropped.
  const Json items = Json::array({" \t修复\n  连接问题 ", "", 42, "   ", nullptr, "second", Json::object(), "third", "fourth"});
  EXPECT_EQ(molvex_core::update_note_lines(items), (std::vector<std::string>{"修复 连接问题", "second", "third"}));

  // Unicode white space (ideographic space, no-break space, line separator) collapses too.
  EXPECT_EQ(molvex_core::update_note_lines(Json::array({"a\u3000\u00a0b\u2028c"})), std::vector<std::string>{"a b c"});

  const std::string exactly_200(200, 'x');
  std::string long_note;
  // 250 characters exceed the 200-character limit, so the line becomes 199 characters plus the
  // ellipsis, 200 in all. The 200-byte ASCII line is kept whole.
  for (int i = 0; i < 250; ++i) long_note += "字";  // characters, not bytes, are counted
  std::string cut;
  for (int i = 0; i < 199; ++i) cut += "字";
  EXPECT_EQ(molvex_core::update_note_lines(Json::array({exactly_200, long_note})),
            (std::vector<std::string>{exactly_200, cut + "…"}));

  for (const Json& not_array : {Json("text"), Json::object(), Json(nullptr)}) {
    EXPECT_TRUE(molvex_core::update_note_lines(not_array).empty());
  }
}

TEST(UpdateManifest, ChecksDownloadAddresses) {
  struct Case {
    std::string url;
    std::optional<std::string> result;
  };
  // The scheme-and-host prefix is 19 bytes, so the padding brings the text to exactly 2048, the
  // largest accepted length.
  const std::string long_path = "https://molvex.app/" + std::string(2048 - 19, 'a');
  ASSERT_EQ(long_path.size(), 2048u);
  // Accepted addresses come back with scheme and host lowercased and the rest untouched. Trailing
  // white space is trimmed first. A port, user information, an IP literal, a host outside the
  // allowlist, or any blank, control, backslash or invalid UTF-8 byte rejects the text.
  const Case cases[] = {
      {"https://molvex.app/download/molvex.dmg", "https://molvex.app/download/molvex.dmg"},
      {"https://dl.cdn.molvex.app/x", "https://dl.cdn.molvex.app/x"},  // subdomain of any depth
      {"HTTPS://GitHub.COM/molvex/releases?tag=V1#Top", "https://github.com/molvex/releases?tag=V1#Top"},
      {"  https://gitee.com\n", "https://gitee.com/"},                // trimmed; a bare host gains "/"
      {"https://gitee.com?x", "https://gitee.com?x"},
      {long_path, long_path},
      {long_path + "a", std::nullopt},                                // 2049 bytes
      {"http://molvex.app/", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://molvex.app:443/", std::nullopt},                      // port
      {"https://user@molvex.app/", std::nullopt},                     // user information
      {"https://[::1]/", std::nullopt},
      {"https://molvex.app.evil.com/", std::nullopt},                 // only begins with an allowed domain
      {"https://evilgithub.com/", std::nullopt},                      // ends with the letters, no dot
      {"https://github.com.", std::nullopt},
      {"https://molvex.app/a b", std::nullopt},
      {"https://molvex.app/a\u3000b", std::nullopt},
      {"https://molvex.app/a\\b", std::nullopt},
      {"https://molvex.app/a\x01", std::nullopt},
      {"https://molvex.app/a\x7f", std::nullopt},
      {"https://molvex.app/a\u0085b", std::nullopt},             // NEL: white space inside
      {"https://molvex.app/a\u0085", "https://molvex.app/a"},       // ... and trimmed at the end
      {"https://molvex.app/a\u0090", std::nullopt},
      {"https://molvex.app/\xff", std::nullopt},                      // not UTF-8
      {"https://mölvex.app/", std::nullopt},
      {"https://molvex_app.app/", std::nullopt},
      {"https://molvex.app/路径", "https://molvex.app/路径"},           // the rest is kept unchanged
      {"javascript:alert(1)//https://molvex.app/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(molvex_core::update_validate_download_url(c.url), c.result) << c.url;
}

// Texts spliced from address pieces: whatever is accepted must still be an https address on an allowed
// host with nothing but the accepted characters; nothing crashes.
TEST(UpdateManifest, AcceptedAddressesAlwaysKeepTheirPromise) {
  const std::string pieces[] = {"https://", "HTTPS://", "http://", "molvex.app", "github.com", "evil.com", ".",
                                "/", "?", "#", "@", ":", "[", "\\", " ", "\t", "\u3000", "\u0085", "\x7f",
                                "\xff", "a", "-", "%2F", "路"};
  // A fixed seed keeps every run on the same texts, so a failure can be replayed.
  std::mt19937 random(20261213);
  int accepted_count = 0;
  for (int round = 0; round < 20000; ++round) {
    // Most texts start like an address, so that many get past the scheme and the host.
    std::string url = round % 4 == 0 ? "" : round % 2 ? "https://molvex.app" : "https://a.github.com";
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) url += pieces[random() % std::size(pieces)];
    auto accepted = molvex_core::update_validate_download_url(url);
    (void)parse_version(url);
    if (!accepted) continue;
    ++accepted_count;
    ASSERT_TRUE(accepted->starts_with("https://")) << url;
    // When no /, ? or # follows, find_first_of gives npos and the length wraps to a huge value, so
    // substr takes the rest of the text as host.
    const std::string host = accepted->substr(8, accepted->find_first_of("/?#", 8) - 8);
    EXPECT_TRUE(molvex_core::host_matches_allowlist(host)) << url;
    EXPECT_EQ(accepted->find_first_of(" \t\\\x7f"), std::string::npos) << url;
    EXPECT_EQ(accepted->find("\u3000"), std::string::npos) << url;
  }
  // Requiring many acceptances keeps the checks above from passing only because almost nothing got
  // through.
  EXPECT_GT(accepted_count, 1000);
}

TEST(UpdateManifest, MatchesAllowedHostsOnlyAtADot) {
  for (const char* host : {"molvex.app", "github.com", "gitee.com", "a.b.github.com"}) {
    EXPECT_TRUE(molvex_core::host_matches_allowlist(host)) << host;
  }
  // Matching is exact or at a dot boundary, and it is case-sensitive. So GitHub.com fails here
  // even though the validator accepts it after lowercasing.
  for (const char* host : {"", "app", "xmolvex.app", "github.com.evil", ".", "com", "GitHub.com"}) {
    EXPECT_FALSE(molvex_core::host_matches_allowlist(host)) << host;
  }
}

TEST(UpdateManifest, UpdateInfoJsonLeavesTheAddressesOut) {
  // Neither address field is serialized; only hasDownload reports whether a download address is
  // set.
  molvex_core::UpdateInfo info{"0.3.0", "0.2.3", "2026-01-02", {"a", "b"}, "https://molvex.app/r", std::nullopt};
  EXPECT_EQ(molvex_core::update_info_to_json(info).dump(),
            R"({"version":"0.3.0","current":"0.2.3","date":"2026-01-02","notes":["a","b"],"hasDownload":false})");
  info.download = "https://molvex.app/d";
  info.notes.clear();
  EXPECT_EQ(molvex_core::update_info_to_json(info).dump(),
            R"({"version":"0.3.0","current":"0.2.3","date":"2026-01-02","notes":[],"hasDownload":true})");
}

}  // namespace
