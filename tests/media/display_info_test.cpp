/*
 * Tests list_displays against a fake provider. Each case sets whether capture is allowed, the
 * monitor records and the main display id. It then checks the list's order, names, scale and pixel
 * sizes, the warnings logged and the cap on how many are listed.
 */
#include "media/display_info.hpp"

#include <gtest/gtest.h>

#include "platform/display/testing/fake_display.hpp"
#include "tests/media/log_lines.hpp"

namespace {

using molvex_media::list_displays;
using molvex_platform::display::Bounds;
using molvex_platform::display::DisplaySnapshot;
using molvex_platform::display::FakeDisplayProvider;
using molvex_platform::display::MonitorRecord;
using molvex_platform::display::PixelSize;

TEST(ListDisplays, NoCaptureAccessGivesEmptyListAndOneWarningPerCall) {
  auto& log = molvex_media::testing::LogLines::instance();
  log.take();
  FakeDisplayProvider provider;
  provider.next.capture_access = false;
  // Even with a monitor present, missing capture access gives an empty list and logs a warning on
  // every call.
  provider.next.monitors = std::vector<MonitorRecord>{{1, {}, PixelSize{800, 600}, false}};
  EXPECT_TRUE(list_displays(provider).empty());
  EXPECT_TRUE(list_displays(provider).empty());
  EXPECT_EQ(log.count("WARN [capture] 未授予「屏幕录制」权限，没有可抓的显示器"), 2u);
}

TEST(ListDisplays, UnreadableListIsEmptyWithoutWarning) {
  auto& log = molvex_media::testing::LogLines::instance();
  log.take();
  FakeDisplayProvider provider;
  provider.next.capture_access = true;
  // Without monitor records the list is empty and nothing is logged under the capture tag.
  EXPECT_TRUE(list_displays(provider).empty());
  EXPECT_EQ(log.count("[capture]"), 0u);
}

TEST(ListDisplays, NamesScalePrimaryFirstAndModeFallback) {
  FakeDisplayProvider provider;
  provider.next.capture_access = true;
  provider.next.monitors = std::vector<MonitorRecord>{
      {11, Bounds{0, 0, 1512, 982}, PixelSize{3024, 1964}, true},
      {22, Bounds{-1920, 0, 1920, 1080}, PixelSize{1920, 1080}, false},  // the main display, listed second
      {33, Bounds{1512, 0, 1024.7, 768.2}, std::nullopt, false},         // no readable mode
      {44, Bounds{0, 0, -5, 0}, std::nullopt, false},                    // degenerate bounds
  };
  provider.next.main_id = 22;
  auto list = list_displays(provider);
  ASSERT_EQ(list.size(), 4u);
  // list_displays asks the provider for at most 16 monitors.
  EXPECT_EQ(provider.last_max, 16u);

  EXPECT_EQ(list[0].id, "22");
  // Display 22 was second in the provider's list, so its numbered name uses 2 even though it is
  // listed first.
  EXPECT_EQ(list[0].name, "显示器 2");  // keeps its position number after moving to the front
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[0].x, -1920);

  EXPECT_EQ(list[1].id, "11");
  EXPECT_EQ(list[1].name, "内建显示器");
  // Scale is the pixel width over the bounds width: 3024 / 1512 = 2.0.
  EXPECT_DOUBLE_EQ(list[1].scale, 2.0);
  EXPECT_FALSE(list[1].primary);

  EXPECT_EQ(list[2].name, "显示器 3");
  // Without a mode, the pixel size is the bounds size truncated: 1024.7 x 768.2 gives 1024 x 768.
  EXPECT_EQ(list[2].pixel_width, 1024u);
  EXPECT_EQ(list[2].pixel_height, 768u);

  EXPECT_EQ(list[3].pixel_width, 0u);
  // Negative or zero bounds give a pixel width of 0 and a scale of 1.0.
  EXPECT_DOUBLE_EQ(list[3].scale, 1.0);
}

TEST(ListDisplays, AtMostSixteen) {
  FakeDisplayProvider provider;
  provider.next.capture_access = true;
  std::vector<MonitorRecord> many;
  for (std::uint32_t i = 1; i <= 20; ++i) many.push_back({i, Bounds{0, 0, 100, 100}, PixelSize{100, 100}, false});
  provider.next.monitors = many;
  provider.next.main_id = 1;
  // Twenty records are cut to the first sixteen.
  EXPECT_EQ(list_displays(provider).size(), 16u);
}

}  // namespace
