#include "platform/capture/pixel_rect.hpp"

#include <gtest/gtest.h>

namespace {

using molvex_platform::capture::even_within;
using molvex_platform::capture::PixelRect;
using molvex_platform::capture::RectSet;
using Rects = std::vector<PixelRect>;

// What a screen's changes come to: near or overlapping rectangles join, far ones stay apart (each
// is a grab of its own), and the count stays within the limit whatever is added.
TEST(RectSet, JoinsWhatLiesCloseAndKeepsFarPartsApart) {
  struct Case {
    const char* name;
    std::size_t limit;
    Rects added;
    Rects kept;
  } cases[] = {
      {"one", 8, {{10, 20, 30, 40}}, {{10, 20, 30, 40}}},
      {"empty ones are dropped", 8, {{10, 20, 0, 40}, {1, 1, 5, 0}}, {}},
      {"covered by one kept", 8, {{0, 0, 100, 100}, {10, 10, 5, 5}}, {{0, 0, 100, 100}}},
      {"covering one kept", 8, {{10, 10, 5, 5}, {0, 0, 100, 100}}, {{0, 0, 100, 100}}},
      {"overlapping much", 8, {{0, 0, 100, 100}, {20, 20, 100, 100}}, {{0, 0, 120, 120}}},
      {"a square moving by a few pixels", 8, {{100, 600, 160, 160}, {112, 600, 160, 160}}, {{100, 600, 172, 160}}},
      // The latency bar above a moving region: apart, joining would grab half a million more pixels.
      {"far apart", 8, {{16, 16, 1024, 16}, {448, 284, 1024, 512}}, {{16, 16, 1024, 16}, {448, 284, 1024, 512}}},
      {"small ones close together", 8, {{0, 0, 8, 8}, {20, 0, 8, 8}, {40, 0, 8, 8}}, {{0, 0, 48, 8}}},
      {"beyond the limit the cheapest join", 2, {{0, 0, 10, 10}, {1000, 0, 10, 10}, {0, 1000, 10, 10}},
       {{0, 0, 1010, 10}, {0, 1000, 10, 10}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RectSet set(test.limit);
    set.add(test.added);
    EXPECT_EQ(set.rects(), test.kept);
  }
  RectSet many(4);
  for (std::uint32_t i = 0; i < 100; ++i) many.add({i * 97 % 1900, i * 53 % 1000, 7, 9});
  EXPECT_LE(many.rects().size(), 4u);
}

TEST(PixelRect, EvenEdgesWithinThePicture) {
  EXPECT_EQ(even_within({301, 501, 120, 61}, 1920, 1080), (PixelRect{300, 500, 122, 62}));
  EXPECT_EQ(even_within({1910, 1070, 50, 50}, 1920, 1080), (PixelRect{1910, 1070, 10, 10}));
  EXPECT_EQ(even_within({1919, 0, 1, 1}, 1919, 1079), (PixelRect{}));  // nothing left of it
  EXPECT_EQ(even_within({4, 4, 0, 3}, 1920, 1080), (PixelRect{}));
}

}  // namespace
