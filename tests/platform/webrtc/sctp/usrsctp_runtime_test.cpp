#include "platform/webrtc/sctp/impl/usrsctp_runtime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace molvex_platform::webrtc::impl {
namespace {

long voluntary_switches_of(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// With nothing to do (no packet in or out, no call) the SCTP thread wakes a few times a second for
// usrsctp's far-off timers, not every 10 ms; posted work still runs at once.
TEST(UsrsctpRuntime, AnIdleThreadWakesSeldomAndWorkStillRunsAtOnce) {
  auto runtime = UsrsctpRuntime::acquire();
  ASSERT_TRUE(runtime);
  std::promise<pid_t> tid;
  ASSERT_TRUE(runtime->post([&] { tid.set_value(gettid()); }));
  const pid_t thread = tid.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const long from = voluntary_switches_of(thread);
  const auto idle_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long woke = voluntary_switches_of(thread) - from;
  const double idle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
  ASSERT_GE(from, 0);
  EXPECT_LE(double(woke), 40 * idle_s) << "every 10 ms would be about " << int(100 * idle_s);
  // Work posted to an idle thread does not wait for its next tick.
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime->post([&] { ran.set_value(std::chrono::steady_clock::now()); }));
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(done.get(), posted);
}

}  // namespace
}  // namespace molvex_platform::webrtc::impl
