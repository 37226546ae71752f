#include "core/base/thread_priority.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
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
  if (geteuid() == 0) { EXPECT_EQ(raised, std::max(main_nice - 3, -20)); }
  EXPECT_EQ(child, raised);
  EXPECT_EQ(molvex_core::thread_nice(), main_nice);
}

// A thread's own slice: taken as asked (at least the kernel's least), read back, passed on to the
// threads it starts, and never at the cost of the nice value the same call sets.
TEST(ThreadPriority, AShorterSliceKeepsTheNiceValueAndIsInherited) {
  using std::chrono::microseconds;
  const auto main_slice = molvex_core::thread_slice();
  if (!main_slice) GTEST_SKIP() << "the kernel has no slice of a thread's own";
  struct Case {
    microseconds asked, expected;
  };
  const Case cases[] = {{molvex_core::kShortWorkSlice, microseconds(100)},
                        {molvex_core::kEncoderSlice, microseconds(1000)},
                        {microseconds(10), microseconds(100)}};
  for (const auto& c : cases) {
    const int main_nice = molvex_core::thread_nice();
    int nice_before = 100, nice_after = 100;
    bool taken = false;
    std::optional<microseconds> slice, child;
    std::thread([&] {
      nice_before = molvex_core::raise_thread_priority(main_nice - 3);
      taken = molvex_core::request_thread_slice(c.asked);
      nice_after = molvex_core::thread_nice();
      slice = molvex_core::thread_slice();
      std::thread([&] { child = molvex_core::thread_slice(); }).join();
    }).join();
    EXPECT_TRUE(taken) << c.asked.count();
    EXPECT_EQ(slice, c.expected) << c.asked.count();
    EXPECT_EQ(child, c.expected) << c.asked.count();
    EXPECT_EQ(nice_after, nice_before) << c.asked.count();
  }
  EXPECT_EQ(molvex_core::thread_slice(), main_slice);
}

}  // namespace
