// The input log: counts per kind, one line per session, a private file that a planted symlink
// cannot redirect.
#include "host/input/input_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace molvex_host {
namespace {

namespace fs = std::filesystem;
using namespace molvex_input;

// Each call gives its own directory for this name and process, emptied and made again so that a
// rerun starts from nothing.
fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("molvex-input-log-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Reads the whole file as one string; a file that cannot be opened reads as the empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A press and its release count once, moves count each time, and ReleaseAll adds to none of the
// five counts checked.
TEST(InputLog, CountsPressesNotReleasesAndWritesNoKeyCodes) {
  InputTally tally;
  for (const InputEvent& e : std::vector<InputEvent>{MouseMove{0.5, 0.5}, MouseMove{0.6, 0.5}, MouseButton{0, true, 1},
                                                     MouseButton{0, false, 1}, Wheel{0, 3}, Key{"KeyP", true},
                                                     Key{"KeyP", false}, Combo{{"ControlLeft", "KeyV"}}, ReleaseAll{}}) {
    tally.count(e);
  }
  EXPECT_EQ(tally.moves, 2u);
  EXPECT_EQ(tally.buttons, 1u);
  EXPECT_EQ(tally.wheels, 1u);
  EXPECT_EQ(tally.keys, 1u);
  EXPECT_EQ(tally.combos, 1u);
  // The platform field holds a newline; the expected line shows it removed, so one entry stays one
  // line.
  InputLogEntry entry{1781367605000, "c0ffee00-0000-4000-8000-000000000001", "123456789", "mac\n伪造行", 42, tally};
  auto line = input_log_line(entry);
  EXPECT_NE(line.find("会话 c0ffee00-0000-4000-8000-000000000001 控制端 123456789（mac伪造行）42s：鼠标移动 2 次，点击 1 次，滚轮 1 次，按键 1 次，组合键 1 次"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find("KeyP"), std::string::npos);
}

TEST(InputLog, AppendsPrivateLinesAndRefusesASymlink) {
  auto dir = fresh_dir("append");
  // A falsy result means success; each line lands with its own newline.
  ASSERT_FALSE(append_input_log(dir, "one"));
  ASSERT_FALSE(append_input_log(dir, "two"));
  EXPECT_EQ(read(dir / "input.log"), "one\ntwo\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "input.log").c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto other = fresh_dir("elsewhere");
  auto planted = fresh_dir("planted");
  // The planted link points at a file that does not exist, so the check below proves the append
  // created nothing through it.
  fs::create_symlink(other / "victim", planted / "input.log");
  auto error = append_input_log(planted, "three");
  ASSERT_TRUE(error);
  EXPECT_FALSE(fs::exists(other / "victim"));
  EXPECT_TRUE(append_input_log(dir / "missing", "four"));  // the directory is the shell's to make
  fs::remove_all(dir);
  fs::remove_all(other);
  fs::remove_all(planted);
}

}  // namespace
}  // namespace molvex_host
