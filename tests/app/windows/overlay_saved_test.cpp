// overlay-pos.json: the writer's exact form and the reader's table of torn and hostile files.
#include "app/windows/overlay_saved.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace molvex_app {
namespace {

// Pins the writer's exact text: keys come out as cx, y, side, display; whole numbers keep a ".0";
// NaN and infinity become null. The parse table below rejects a null cx, so a non-finite position
// written this way reads back as no position at all.
TEST(OverlaySaved, FormatIsCompactWithFractionsAndNullForNonFinite) {
  EXPECT_EQ(overlay_saved_format({1234, 30, OverlaySide::center, {0, 0, 2880, 1800}}),
            R"({"cx":1234.0,"y":30.0,"side":"center","display":[0.0,0.0,2880.0,1800.0]})");
  EXPECT_EQ(overlay_saved_format({-1.5, 0.1, OverlaySide::left, {-1920, 0, 1920, 1080}}),
            R"({"cx":-1.5,"y":0.1,"side":"left","display":[-1920.0,0.0,1920.0,1080.0]})");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(overlay_saved_format({nan, INFINITY, OverlaySide::right, {0, 0, 1, 1}}),
            R"({"cx":null,"y":null,"side":"right","display":[0.0,0.0,1.0,1.0]})");
}

TEST(OverlaySaved, ParseTable) {
  const SavedPosition want{1234, 30, OverlaySide::center, {0, 0, 2880, 1800}};
  struct Case {
    const char* text;
    std::optional<SavedPosition> want;
  };
  // The first five cases all read as positions: key order, extra keys, plain integers and the
  // four-element array form are accepted. Every later case must read as nothing: trailing text, a
  // second value, a wrong type, a wrong side spelling or case, a display without exactly four
  // numbers, a repeated top-level key, a JSON string or a bad byte.
  const Case cases[] = {
      {R"({"cx":1234.0,"y":30.0,"side":"center","display":[0.0,0.0,2880.0,1800.0]})", want},
      {R"({"cx":1234,"y":30,"side":"center","display":[0,0,2880,1800]})", want},
      {R"( {"display":[0,0,2880,1800],"side":"center","y":30,"cx":1234,"extra":{"a":[1]}} )", want},
      {R"([1234,30,"center",[0,0,2880,1800]])", want},
      {R"({"cx":1,"y":2,"side":"right","display":[3,4,5,6]})", SavedPosition{1, 2, OverlaySide::right, {3, 4, 5, 6}}},
      // Torn, truncated and hostile files.
      {"", std::nullopt},
      {R"({"cx":1234.0,"y":30.0,"side":"cen)", std::nullopt},
      {R"({"cx":1234.0,"y":30.0,"side":"center","display":[0.0,0.0,2880.0,1800.0]}garbage)", std::nullopt},
      {R"({"cx":1234.0,"y":30.0,"side":"center","display":[0.0,0.0,2880.0,1800.0]}{})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"middle","display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"Left","display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":0,"display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":"1","y":2,"side":"left","display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":null,"y":2,"side":"left","display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left","display":[3,4,5]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left","display":[3,4,5,6,7]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left","display":[3,4,5,"6"]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left","display":{"x":3}})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left"})", std::nullopt},
      {R"({"cx":1,"cx":9,"y":2,"side":"left","display":[3,4,5,6]})", std::nullopt},
      {R"({"cx":1,"y":2,"side":"left","display":[3,4,5,6],"side":"right"})", std::nullopt},
      {R"([1234,30,"center"])", std::nullopt},
      {R"([1234,30,"center",[0,0,2880,1800],5])", std::nullopt},
      {R"("{\"cx\":1}")", std::nullopt},
      {"null", std::nullopt},
      {"1e999", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
  };
  // Streaming the case text makes a failing row identify itself.
  for (const Case& c : cases) EXPECT_EQ(overlay_saved_parse(c.text), c.want) << c.text;

  // Nested deeper than the reader's bound, in a key the reader would otherwise ignore.
  const std::string deep = R"({"cx":1,"y":2,"side":"left","display":[3,4,5,6],"x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  // 200 nested brackets are refused even though they sit under "x", a key the reader otherwise
  // skips, so the depth bound covers ignored keys too.
  EXPECT_FALSE(overlay_saved_parse(deep));
  // Repeated keys deeper down are the other keys' business.
  EXPECT_TRUE(overlay_saved_parse(R"({"cx":1,"y":2,"side":"left","display":[3,4,5,6],"x":{"a":1,"a":2}})"));
}

// Fractions, negative offsets and 1e15 must survive format then parse unchanged, so the writer
// keeps enough digits for an exact round trip.
TEST(OverlaySaved, RoundTrip) {
  for (const SavedPosition& p : {SavedPosition{1712, 34, OverlaySide::center, {0, 0, 1920, 1080}},
                                 SavedPosition{0.1, -2.25, OverlaySide::left, {-2560, -10, 2560, 1440}},
                                 SavedPosition{1e15, 3, OverlaySide::right, {0, 0, 1e15, 1e15}}}) {
    EXPECT_EQ(overlay_saved_parse(overlay_saved_format(p)), p);
  }
}

class OverlaySavedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Including the process id keeps parallel test runs apart, and clearing the folder first
    // removes leftovers from an aborted run.
    dir_ = std::filesystem::temp_directory_path() / ("molvex-overlay-pos-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(OverlaySavedFile, WriteReplacesWholeFilePrivatelyAndLeavesNoTemporary) {
  const auto path = overlay_pos_path(dir_);
  EXPECT_EQ(path.filename(), "overlay-pos.json");
  EXPECT_FALSE(overlay_saved_read(path));  // missing
  {
    // The old file is longer than the new text, so reading back exactly p shows the write replaces
    // the whole file rather than overwriting its start.
    std::ofstream(path) << std::string(100, 'x');  // a longer, torn older file
  }
  const SavedPosition p{100, 40, OverlaySide::left, {0, 0, 1920, 1080}};
  ASSERT_TRUE(overlay_saved_write(path, p));
  EXPECT_EQ(overlay_saved_read(path), p);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  // Exactly one regular file remains, so whatever the write used on the way leaves nothing behind
  // in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  // Over 64 KiB (padding after a valid object) is not read at all.
  {
    // The object itself is valid; only the padding past 64 KiB makes the read fail.
    std::ofstream(path) << overlay_saved_format(p) << std::string(70 * 1024, ' ');
  }
  EXPECT_FALSE(overlay_saved_read(path));
  // The write does not create missing folders; it reports failure instead.
  EXPECT_FALSE(overlay_saved_write(dir_ / "missing-folder" / "overlay-pos.json", p));
}

}  // namespace
}  // namespace molvex_app
