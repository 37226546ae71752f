/*
 * Table tests for the UTF-8 text helpers. They cover the two whitespace sets and the trim and
 * strip built on them, clipping by UTF-16 units, full upper-casing, replacement of invalid bytes,
 * the lenient JSON string reader, the platform and device-id formatters, and the layout-control
 * filter. The invalid-input test expects trim, strip, clip and upper-casing each to turn bad bytes
 * into U+FFFD, which keeps their output valid UTF-8.
 */
#include "core/base/text.hpp"
#include "core/base/layout_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvex_core {
namespace {

using nlohmann::ordered_json;

TEST(TextTest, WhitespaceSetsDifferOnlyAtNelAndBom) {
  // Characters in both sets: the ASCII blanks, NBSP, the Ogham and typographic spaces, the line
  // and paragraph separators, and the ideographic space.
  const std::vector<char32_t> both = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000,
                                      0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : both) {
    EXPECT_TRUE(is_js_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // The two sets differ only here: the ECMAScript set contains the BOM, while Unicode White_Space
  // contains NEL.
  EXPECT_TRUE(is_js_whitespace(0xFEFF));
  EXPECT_FALSE(is_unicode_whitespace(0xFEFF));
  EXPECT_FALSE(is_js_whitespace(0x85));
  EXPECT_TRUE(is_unicode_whitespace(0x85));
  // Neighbours of the ranges, and look-alikes that are not blanks.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x9F, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x3001, 0xFFFD}) {
    EXPECT_FALSE(is_js_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TextTest, TrimAndStripTables) {
  struct Case {
    std::string in, js_trim, unicode_trim, js_strip;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  \t\r\n", "", "", ""},
      {" a b ", "a b", "a b", "ab"},
      {"\u3000码\u00A0\u2028", "码", "码", "码"},
      // NEL stays for the ECMAScript set, the BOM stays for White_Space.
      {"\u0085x\u0085", "\u0085x\u0085", "x", "\u0085x\u0085"},
      {"\uFEFFx\uFEFF", "x", "\uFEFFx\uFEFF", "x"},
      {"ab\u200Bc", "ab\u200Bc", "ab\u200Bc", "ab\u200Bc"},  // zero-width space is not a blank
      {" A b\tC d ", "A b\tC d", "A b\tC d", "AbCd"},
  };
  // Trim removes only at the ends. Strip removes ECMAScript blanks everywhere, as " A b\tC d "
  // becoming "AbCd" shows.
  for (const auto& c : cases) {
    EXPECT_EQ(trim_js_whitespace(c.in), c.js_trim) << c.in;
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.unicode_trim) << c.in;
    EXPECT_EQ(strip_js_whitespace(c.in), c.js_strip) << c.in;
  }
}

TEST(TextTest, ClipCountsUtf16UnitsAndKeepsPairsWhole) {
  // The UTF-16 length is 5: a, b and é are one unit each, and the emoji is a surrogate pair of
  // two.
  const std::string text = "a\U0001F600b\u00E9";  // a, emoji (2 units), b, é
  EXPECT_EQ(utf16_length(text), 5u);
  struct Case {
    std::size_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\U0001F600"}, {4, "a\U0001F600b"}, {5, text}, {99, text},
  };
  // With n = 2 the cut would fall inside the pair, so clip drops the emoji rather than split it
  // and returns "a". An n past the length returns the text as is.
  for (const auto& c : cases) EXPECT_EQ(clip_utf16(text, c.n), c.out) << c.n;
  // Multi-byte BMP characters count one unit each.
  EXPECT_EQ(clip_utf16("设备名称", 2), "设备");
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacter) {
  // Decodes to a, U+FFFD for 0xFF, b, a single U+FFFD for the truncated two-byte sequence, and a
  // space: 5 units.
  const std::string bad = std::string("a\xFF") + "b\xE6\x88" + " ";  // stray byte, truncated sequence
  EXPECT_EQ(utf16_length(bad), 5u);
  EXPECT_EQ(clip_utf16(bad, 3), "a\uFFFDb");
  // Trimming removes the trailing space but not the replacement characters. Upper-casing keeps the
  // space.
  EXPECT_EQ(trim_js_whitespace(bad), "a\uFFFDb\uFFFD");
  EXPECT_EQ(strip_js_whitespace(bad), "a\uFFFDb\uFFFD");
  EXPECT_EQ(to_upper_full(bad), "A\uFFFDB\uFFFD ");
  // Each byte of an overlong form is replaced on its own, and so is each of the three bytes of an
  // encoded surrogate.
  EXPECT_EQ(clip_utf16("\xC0\x80", 10), "\uFFFD\uFFFD");  // overlong NUL
  EXPECT_EQ(clip_utf16("\xED\xA0\x80", 10), "\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  // The output is valid UTF-8, so the JSON writer accepts it.
  EXPECT_NO_THROW((void)ordered_json(clip_utf16(bad, 10)).dump());
}

TEST(TextTest, FullUpperCase) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"abc9xyz", "ABC9XYZ"},
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"\uFB01", "FI"},          // ligature fi
      {"i", "I"},                // root locale: no Turkish dotted capital
      {"\u0149", "\u02BCN"},     // ŉ expands to two characters
      {"éà", "ÉÀ"},
      {"码", "码"},
      {"", ""},
  };
  // Full case mappings are used, so one character may become several (ß becomes SS), and no
  // locale-specific rules apply.
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << c.in;
}

TEST(TextTest, JsonStrClippedNeverThrows) {
  const ordered_json object = {{"s", "hello"}, {"e", ""}, {"n", 5}, {"null", nullptr},
                               {"a", ordered_json::array({"x"})}, {"o", {{"s", "x"}}}};
  // The value is clipped to 3 units. An empty string is returned as is rather than replaced by the
  // default.
  EXPECT_EQ(json_str_clipped(object, "s", 3, "d"), "hel");
  EXPECT_EQ(json_str_clipped(object, "e", 3, "d"), "");
  for (const char* key : {"n", "null", "a", "o", "missing"}) {
    // Numbers, null, arrays, objects and missing keys all fall back to the default.
    EXPECT_EQ(json_str_clipped(object, key, 3, "d"), "d") << key;
  }
  // A null value with no key gives the default, and so does any non-object looked up by key.
  EXPECT_EQ(json_str_clipped(nullptr, 3, "d"), "d");
  EXPECT_EQ(json_str_clipped(ordered_json::array({"s"}), "s", 3, "d"), "d");
  EXPECT_EQ(json_str_clipped(ordered_json("plain"), "s", 3, "d"), "d");
}

TEST(TextTest, SanitizePlatformKeepsExactWords) {
  for (const char* word : {"linux", "mac", "win"}) {
    ordered_json v = word;
    // Only the exact lower-case words pass. Other case, padding, longer words and non-strings all
    // give an empty string, as does a null pointer.
    EXPECT_EQ(sanitize_platform(&v), word);
  }
  for (const ordered_json& v : {ordered_json("Mac"), ordered_json(" win"), ordered_json("windows"),
                                ordered_json(""), ordered_json(1), ordered_json(nullptr)}) {
    EXPECT_EQ(sanitize_platform(&v), "") << v.dump();
  }
  EXPECT_EQ(sanitize_platform(nullptr), "");
}

TEST(TextTest, FormatDeviceId) {
  // Exactly nine ASCII digits are split into three groups of three. Anything else comes back
  // unchanged, including fullwidth digits and an id that is already spaced.
  EXPECT_EQ(format_device_id("123456789"), "123 456 789");
  for (const char* same : {"12345678", "1234567890", "12345678a", "", "１２３４５６７８９", "123 456 789"}) {
    EXPECT_EQ(format_device_id(same), same);
  }
}

// Every bidi control goes, the marks included; the joiners and the neighbours of each range stay.
TEST(TextTest, LayoutControlsTable) {
  // The controls tested are C0 and DEL, C1, the Arabic letter mark, LRM and RLM, the line and
  // paragraph separators, the embedding and override range 202A–202E, and the isolates 2066–2069.
  for (char32_t c : {0x00, 0x1F, 0x7F, 0x85, 0x9F, 0x061C, 0x200E, 0x200F, 0x2028, 0x2029, 0x202A, 0x202E, 0x2066,
                     0x2069}) {
    EXPECT_TRUE(is_layout_control(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Spaces, the zero-width space, non-joiner and joiner, and the code points just outside each
  // range are all kept.
  for (char32_t c : {0x20, 0xA0, 0x061B, 0x061D, 0x200B, 0x200C, 0x200D, 0x2010, 0x202F, 0x2065, 0x206A, 0xFEFF}) {
    EXPECT_FALSE(is_layout_control(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Controls are removed wherever they occur, while the joiner between the ideographs stays.
  EXPECT_EQ(strip_layout_controls("\u200f\u202e甲\u200e\u061c乙\u200d丙"), "甲乙\u200d丙");
}

}  // namespace
}  // namespace molvex_core
