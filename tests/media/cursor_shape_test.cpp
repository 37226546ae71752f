#include "media/cursor_shape.hpp"

#include <gtest/gtest.h>

#include "platform/cursor/testing/fake_cursor.hpp"
#include "tests/media/log_lines.hpp"

namespace {

using molvex_media::cursor_snapshot;
using molvex_media::StandardCursorTable;
using molvex_platform::cursor::FakeCursorSource;
using molvex_platform::cursor::solid_cursor;

// A theme whose cursors differ by hot spot, size or pixels, as real themes do.
FakeCursorSource theme() {
  FakeCursorSource source;
  source.theme["left_ptr"] = solid_cursor(1, 1, 24, 24, 0xFF000000);
  source.theme["xterm"] = solid_cursor(12, 12, 24, 24, 0xFF111111);
  source.theme["grabbing"] = solid_cursor(10, 10, 24, 24, 0xFF222222);
  source.theme["openhand"] = solid_cursor(10, 10, 24, 24, 0xFF333333);   // same geometry as grabbing
  source.theme["hand2"] = solid_cursor(10, 10, 24, 24, 0xFF444444);      // same geometry again
  source.theme["sb_h_double_arrow"] = solid_cursor(12, 12, 24, 24, 0xFF555555);  // same as xterm's
  return source;
}

TEST(CursorSnapshot, MatchesByGeometryThenImage) {
  FakeCursorSource source = theme();
  StandardCursorTable table;
  struct Case {
    const char* what;
    molvex_platform::cursor::CursorImage now;
    const char* want;
  };
  const Case cases[] = {
      {"I-beam", source.theme["xterm"], "text"},
      {"closed hand", source.theme["grabbing"], "move"},
      {"open hand", source.theme["openhand"], "move"},
      {"pointing hand told from the hands by its image", source.theme["hand2"], "hand"},
      {"double arrow told from the I-beam by its image", source.theme["sb_h_double_arrow"], "ew-resize"},
      // Same geometry as three entries but no image match: the first of them in table order
      // (hand2 comes before the grabbing and open hands) wins.
      {"unknown image, known geometry", solid_cursor(10, 10, 24, 24, 0xFF999999), "hand"},
      {"custom cursor", solid_cursor(3, 3, 16, 16, 0xFFFF0000), "arrow"},
  };
  for (const auto& c : cases) {
    source.now = c.now;
    EXPECT_EQ(cursor_snapshot(table, source), c.want) << c.what;
  }
  EXPECT_FALSE(table.shape_sync_off);
  EXPECT_EQ(table.entries.size(), 6u);  // names the theme lacks are left out
}

TEST(CursorSnapshot, NoCurrentCursorGivesNone) {
  FakeCursorSource source = theme();
  StandardCursorTable table;
  EXPECT_EQ(cursor_snapshot(table, source), std::nullopt);
  EXPECT_FALSE(table.shape_sync_off);
}

TEST(CursorSnapshot, ThemeWithoutArrowStopsShapeSync) {
  auto& log = molvex_media::testing::LogLines::instance();
  log.take();
  FakeCursorSource source;
  source.theme["xterm"] = solid_cursor(12, 12, 24, 24, 1);
  source.now = source.theme["xterm"];
  StandardCursorTable table;
  EXPECT_EQ(cursor_snapshot(table, source), std::nullopt);
  EXPECT_TRUE(table.shape_sync_off);
  int calls = source.standard_calls;
  EXPECT_EQ(cursor_snapshot(table, source), std::nullopt);
  EXPECT_EQ(source.standard_calls, calls);  // not built again
  EXPECT_EQ(log.count("WARN [cursor] 取不到标准光标，本会话不同步光标形状"), 1u);
}

TEST(CursorSignature, HashFollowsTheImage) {
  auto a = molvex_media::cursor_signature(solid_cursor(0, 0, 2, 2, 7));
  auto b = molvex_media::cursor_signature(solid_cursor(0, 0, 2, 2, 7));
  auto c = molvex_media::cursor_signature(solid_cursor(0, 0, 2, 2, 8));
  auto empty = molvex_media::cursor_signature(solid_cursor(0, 0, 0, 0, 0));
  auto one_zero = molvex_media::cursor_signature(solid_cursor(0, 0, 1, 1, 0));
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_NE(a.hash, c.hash);
  EXPECT_NE(empty.hash, one_zero.hash);  // the byte count is part of the hash
  EXPECT_NE(a.hash, 0u);
  EXPECT_EQ(a.width, 2.0);
}

}  // namespace
