#include "signal/impl/subprocess.hpp"

#include <gtest/gtest.h>

namespace molvex_signal {
namespace {

using namespace std::chrono_literals;

TEST(RunCapture, BoundsOutputAndTime) {
  auto echo = run_capture({"/bin/echo", "a b", "c"}, 1024, 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "a b c\n");
  EXPECT_EQ(echo->exit_status, 0);

  auto failing = run_capture({"/bin/false"}, 1024, 5s);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exit_status, 1);

  EXPECT_FALSE(run_capture({"/nonexistent/tool"}, 1024, 5s));
  EXPECT_FALSE(run_capture({}, 1024, 5s));
  // The name is a path, never looked up in PATH.
  EXPECT_FALSE(run_capture({"echo", "x"}, 1024, 5s));

  // Endless output stops at the cap; a child that never ends is killed at the deadline.
  auto endless = run_capture({"/usr/bin/yes"}, 100, 5s);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->out.size(), 100u);
  EXPECT_EQ(endless->exit_status, -1);
  auto start = std::chrono::steady_clock::now();
  auto sleeper = run_capture({"/bin/sleep", "30"}, 100, 200ms);
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace molvex_signal
