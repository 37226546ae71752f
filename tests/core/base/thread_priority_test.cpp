#include "core/base/thread_priority.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// A raise touches the calling thread and what it starts afterwards, never the others; it never
// lowers a priority, and it goes as far as the process may (all the way when privileged).
TEST(ThreadPriority, RaisesTheCallerAndItsLaterThreadsOnly) {
  const int main_nice = molvex_core::thread_nice();
  int raised = 100, child = 100, unchanged = 100;
  std::thread([&] {
    unchanged = molvex_core::raise_thread_priority(main_nice + 5);
    raised = molvex_core::raise_thread_priority(main_nice - 3);
    std::thread([&] { child = molvex_core::thread_nice(); }).join();
  }).join();
  EXPECT_EQ(unchanged, main_nice);
  EXPECT_LE(raised, main_nice);
  EXPECT_GE(raised, main_nice - 3);
  if (geteuid() == 0) EXPECT_EQ(raised, std::max(main_nice - 3, -20));
  EXPECT_EQ(child, raised);
  EXPECT_EQ(molvex_core::thread_nice(), main_nice);
}

}  // namespace
