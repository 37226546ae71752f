/*
 * Checks the page log. PageLogLimiter admits at most 50 lines per window label in each second, and
 * page_log_line turns a label, level and message into one escaped, length-capped log line, or into
 * nothing.
 */
#include "app/page_log.hpp"

#include <gtest/gtest.h>

namespace molvex_app {
namespace {

TEST(PageLogTest, FiftyLinesPerWindowPerSecond) {
  PageLogLimiter limiter;
  int written = 0;
  // Of 60 lines in second 100 for one label, the first 50 pass.
  for (int i = 0; i < 60; ++i) written += limiter.admit("viewer-a", 100);
  EXPECT_EQ(written, 50);
  EXPECT_TRUE(limiter.admit("viewer-a", 101));  // the next second starts again
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limiter.admit("main", 101)) << i;  // windows never share
}

TEST(PageLogTest, LinesAreCutAndControlCharactersEscaped) {
  const std::string fifteen = "abcdefghijklmno";
  std::string long_msg;
  for (int i = 0; i < 4001; ++i) long_msg += "中";
  struct Case {
    std::string label;
    const std::string* level;
    const std::string* msg;
    std::optional<std::string> line;
  };
  // The message tries to forge a second log line and hide behind terminal and Unicode separators;
  // CR, LF, ESC and U+2028 must all come out escaped.
  const std::string forged = "ok\r\n2026-01-01T00:00:00.000Z INFO [main] 假的\x1b[0m\xe2\x80\xa8";
  const std::vector<Case> cases = {
      {"viewer-x", &fifteen, nullptr, "[viewer] abcdefgh "},
      {"main", nullptr, &forged, "[app] log ok\\r\\n2026-01-01T00:00:00.000Z INFO [main] 假的\\x1b[0m\\u{2028}"},
      {"overlay", nullptr, &long_msg, "[overlay] log " + long_msg.substr(0, 4000 * 3)},
      {"Main", nullptr, nullptr, std::nullopt},
  };
  // The viewer-x label logs as [viewer], and a 15-character level alone is cut to 8. A null level
  // writes "log". A message of 4001 three-byte characters keeps the first 4000, and the
  // unrecognised label Main gives no line.
  for (const auto& c : cases) EXPECT_EQ(page_log_line(c.label, c.level, c.msg), c.line) << c.label;
}

}  // namespace
}  // namespace molvex_app
