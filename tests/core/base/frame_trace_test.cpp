/*
 * Checks FrameTraceFile and frame_trace::wall_us. Lines added from three threads must land after
 * what the file already held, each thread's lines in their own order. flush must write before it
 * returns, and the destructor must write the rest. wall_us turns steady-clock instants into
 * wall-clock microseconds while keeping the distances between them.
 */
#include "core/base/frame_trace.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace molvex_core {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrameTraceFile, LinesFromSeveralThreadsAllLandInTheirOrderAndAfterWhatWasThere) {
  // The process id keeps concurrent test runs from writing to the same file.
  const auto path = (std::filesystem::temp_directory_path() / ("molvex-trace-" + std::to_string(::getpid()))).string();
  { std::ofstream(path) << "kept\n"; }
  {
    FrameTraceFile file(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < 500; ++i) file.add(std::to_string(t) + " " + std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
    file.flush();  // written before flush returns, not a quarter second later
    std::istringstream lines(read_all(path));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "kept");
    int next[3] = {0, 0, 0}, count = 0;
    // Threads may interleave their lines, so only each thread's own sequence is checked, through
    // next[t].
    while (std::getline(lines, line)) {
      const int t = line[0] - '0';
      ASSERT_TRUE(t >= 0 && t < 3) << line;
      EXPECT_EQ(line.substr(2), std::to_string(next[t])) << "thread " << t;
      ++next[t];
      ++count;
    }
    EXPECT_EQ(count, 1500);
    file.add("last");
  }  // the destructor writes what is left
  const std::string text = read_all(path);
  EXPECT_EQ(text.substr(text.size() - 5), "last\n");
  std::filesystem::remove(path);
}

TEST(FrameTrace, WallMicrosecondsKeepTheInstantsDistances) {
  const auto a = std::chrono::steady_clock::now();
  const auto b = a + std::chrono::milliseconds(1234);
  EXPECT_EQ(frame_trace::wall_us(b) - frame_trace::wall_us(a), 1'234'000);
  const auto wall_now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // The mapping must also land within 50 ms of the system clock's own reading.
  EXPECT_LT(std::llabs(frame_trace::wall_us(std::chrono::steady_clock::now()) - wall_now), 50'000);
}

}  // namespace
}  // namespace molvex_core
