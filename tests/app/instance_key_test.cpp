/*
 * Checks that instance_key, which decides whether a start hands over to a running program, is
 * equal for the same user id, data folder and display, and differs when any of them differs.
 */
#include "app/instance_key.hpp"

#include <gtest/gtest.h>

namespace molvex_app {
namespace {

TEST(InstanceKey, OneProgramPerDataDirectoryAndDisplay) {
  // The reference key uses user 1000, the folder, and X display :0 with no Wayland display.
  const std::string first = instance_key("id", 1000, "/home/a/.local/share/id", instance_display(":0", {}));
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::optional<std::string> x;
    std::optional<std::string> wayland;
    bool raises_first;  // same key: the start hands over to the first program
  };
  const Case cases[] = {
      {"same folder, same display", "/home/a/.local/share/id", ":0", {}, true},
      {"same folder written with a trailing slash", "/home/a/.local/share/id/", ":0", {}, true},
      {"same folder, another screen of the same display", "/home/a/.local/share/id", ":0.1", {}, true},
      {"another folder (another HOME)", "/home/b/.local/share/id", ":0", {}, false},
      {"same folder on another display", "/home/a/.local/share/id", ":1", {}, false},
      {"same folder on a Wayland display", "/home/a/.local/share/id", {}, "wayland-0", false},
  };
  for (const Case& c : cases) {
    // A trailing slash and a screen number after the display do not change the key; another
    // folder, another display or a Wayland display gives another key.
    EXPECT_EQ(instance_key("id", 1000, c.dir, instance_display(c.x, c.wayland)) == first, c.raises_first) << c.name;
  }
  // Only the user id changes here, and the key must still differ.
  EXPECT_NE(instance_key("id", 1001, "/home/a/.local/share/id", instance_display(":0", {})), first);
  // An abstract socket name holds at most 107 bytes.
  EXPECT_LT(instance_key("dev.zemtrovo.molvex.cv", 4294967295u, std::string(4000, 'x'), "x11/:0").size(), 107u);
}

}  // namespace
}  // namespace molvex_app
