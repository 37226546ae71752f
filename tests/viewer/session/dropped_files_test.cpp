#include "viewer/session/dropped_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/temp_dir.hpp"
#include "viewer/session/chosen_files.hpp"

namespace molvex_viewer {
namespace {

namespace fs = std::filesystem;

// Regular files go to the page by name and size and become readable picks of the window; folders
// are only counted; what is gone or neither is left out.
TEST(DroppedFiles, FilesByNameAndSizeFoldersCountedTheRestLeftOut) {
  molvex_core::testing::TempDir tmp;
  const fs::path a = tmp.path() / "报告.pdf", b = tmp.path() / "empty.txt", folder = tmp.path() / "照片";
  std::ofstream(a) << "12345";
  std::ofstream{b};
  fs::create_directory(folder);
  DroppedFiles dropped = describe_dropped({a, folder, tmp.path() / "gone.bin", "/dev/null", b});
  EXPECT_EQ(dropped.files, (std::vector<fs::path>{a, b}));
  EXPECT_EQ(dropped.event.dump(),
            R"({"files":[{"name":"报告.pdf","size":5},{"name":"empty.txt","size":0}],"folders":1})");
  ChosenFiles picks;
  picks.add("viewer-1", dropped.files);
  EXPECT_EQ(picks.find("viewer-1", "报告.pdf", 5), a);
  EXPECT_EQ(picks.find("viewer-1", "照片", 0), std::nullopt);
}

// What the file chooser hands over as typed: a missing name, a folder (also as "dir/"), a device;
// only readable regular files go on, the rest are named for the page with why.
TEST(CheckedChoice, OnlyReadableRegularFilesGoOnTheRestAreNamed) {
  molvex_core::testing::TempDir tmp;
  const fs::path a = tmp.path() / "a.txt", empty = tmp.path() / "empty.bin", folder = tmp.path() / "文档";
  std::ofstream(a) << "x";
  std::ofstream{empty};
  fs::create_directory(folder);
  CheckedChoice checked =
      check_chosen({a, tmp.path() / "nope.bin", folder, fs::path(folder.string() + "/"), "/dev/null", empty});
  EXPECT_EQ(checked.files, (std::vector<fs::path>{a, empty}));
  EXPECT_EQ(checked.event.dump(),
            R"({"refused":[{"name":"nope.bin","why":"missing"},{"name":"文档","why":"folder"},)"
            R"({"name":"文档","why":"folder"},{"name":"null","why":"unreadable"}]})");
  EXPECT_TRUE(check_chosen({a, empty}).event.is_null());
}

}  // namespace
}  // namespace molvex_viewer
