// Offered names against the names saved: separators, parents, control characters, reserved device
// names, empty names and the byte limits in UTF-8.
#include "host/files/file_name.hpp"

#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace molvex_host {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string offered, saved;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"a<b>.txt", "a_b_.txt"},
      {"what?*|\".txt", "what____.txt"},
      {"C:report.pdf", "C_report.pdf"},
      {" .hidden. ", "hidden"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"CON.txt", "_CON.txt"},
      {"con", "_con"},
      {"Lpt9.log", "_Lpt9.log"},
      {"com1", "_com1"},
      {"com10", "com10"},
      {"console.txt", "console.txt"},
      {"", kUnnamedFile},
      {"..", kUnnamedFile},
      {"dir/", kUnnamedFile},
      {" \u3000 ", kUnnamedFile},
      {"报告 2024.docx", "报告 2024.docx"},
      {repeat("a", 250) + ".txt", repeat("a", 80) + ".txt"},
      // Invisible format characters go; DEL and C1 controls are replaced; one normal form.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2067a\u2069\u200Eb\u200F.txt", "ab.txt"},
      {"pay\u200Bpal\u200C\u200D\u2060\uFEFF.html", "paypal.html"},
      {"del\x7F.txt", "del_.txt"},
      {"c1\u0085\u009B.txt", "c1__.txt"},
      {"line\u2028sep.txt", "line_sep.txt"},
      {"cafe\u0301.txt", "caf\u00E9.txt"},
      {"\u00C5ngstro\u0308m", "\u00C5ngstr\u00F6m"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.offered), c.saved) << c.offered;
}

TEST(SanitizeFileName, LongCjkNameKeepsItsExtensionOnce) {
  // 70 CJK characters and ".txt": 214 bytes, 74 UTF-16 units. Cut in UTF-16 units, the stem is
  // whole and the extension appears once.
  std::string name = repeat("文", 70) + ".txt";
  EXPECT_EQ(sanitize_file_name(name), name);
  // 100 CJK characters: the stem is cut to 80 units, the extension appended once.
  EXPECT_EQ(sanitize_file_name(repeat("文", 100) + ".txt"), repeat("文", 80) + ".txt");
}

TEST(SanitizeFileName, NamesStayWithin249BytesAtCharacterBoundaries) {
  // Four-byte characters (two UTF-16 units each): 80 units are 40 characters, 160 bytes.
  EXPECT_EQ(sanitize_file_name(repeat("😀", 100) + ".png"), repeat("😀", 40) + ".png");
  // A long extension: 80 units of stem (240 bytes) plus 20 units of extension (60 bytes) is still
  // too long; the extension (at least 33 bytes) is dropped and the stem cut to 249 bytes.
  std::string out = sanitize_file_name(repeat("文", 100) + "." + repeat("扩", 30));
  EXPECT_EQ(out, repeat("文", 80));
  // An extension below 33 bytes survives the byte cut.
  out = sanitize_file_name(repeat("文", 100) + "." + repeat("扩", 10));
  EXPECT_EQ(out, repeat("文", 72) + "." + repeat("扩", 10));
  EXPECT_LE(out.size(), 249u);
  // A stem of dots and blanks after the cut is trimmed.
  for (const std::string& offered : {repeat("文", 300), repeat("a", 5000), repeat("😀", 3000) + ".x"}) {
    std::string s = sanitize_file_name(offered);
    EXPECT_LE(s.size(), 249u);
    EXPECT_EQ(molvex_core::clip_utf16(s, 1000), s);  // whole characters
  }
}

TEST(SanitizeFileName, InvalidUtf8BecomesReplacementCharacters) {
  std::string out = sanitize_file_name("bad\xff\xfe.txt");
  EXPECT_EQ(out, "bad\uFFFD\uFFFD.txt");
}

TEST(FileNameHelpers, PartNamesAreHiddenAndRecognised) {
  std::string part = part_file_name("report.pdf", 0x0badc0de);
  EXPECT_EQ(part, ".report.pdf.0badc0de.molvex-part");
  EXPECT_TRUE(is_part_file_name(part));
  std::string long_part = part_file_name(repeat("文", 83), 1);  // 249 bytes
  EXPECT_LE(long_part.size(), 255u);
  EXPECT_TRUE(is_part_file_name(long_part));
  for (const char* other : {"report.pdf", ".molvex-part", "x.molvex-part", ".report.pdf.molvex-part.txt",
                            ".my own notes.molvex-part", ".report.pdf.0BADC0DE.molvex-part"}) {
    EXPECT_FALSE(is_part_file_name(other)) << other;
  }
}

TEST(FileNameHelpers, ExtensionsAndNumberedNames) {
  EXPECT_EQ(split_file_ext("archive.tar.gz"), ".gz");
  EXPECT_EQ(split_file_ext(".hidden"), "");
  EXPECT_EQ(split_file_ext("README"), "");
  EXPECT_EQ(numbered_file_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_file_name("README", 999), "README (999)");
  EXPECT_EQ(take_chars_within_utf16("a😀b", 2), "a");
}

}  // namespace
}  // namespace molvex_host
