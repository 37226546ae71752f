// Picture-size changes through the session's own loop, at the rate a host alternating two sizes on
// every frame causes them: a few log lines a second that count the others, a few page events, and
// the page ends with the newest size.
#include "viewer/session/size_reports.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "tests/core/log_capture.hpp"
#include "viewer/session/session_loop.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(SizeReports, AThousandChangesASecondLeaveAFewLinesAndTheNewestSizeOnThePage) {
  molvex_test::LogCapture capture;
  molvex_core::Runtime runtime{2};
  std::mutex mutex;
  std::condition_variable emitted;
  std::vector<Json> sizes;
  NativeHost host;
  host.emit = [&](const std::string& e, const Json& d) {
    std::lock_guard lock(mutex);
    if (e == "native:video") sizes.push_back(d);
    emitted.notify_all();
  };
  auto state = std::make_shared<NativeSessionState>("conn-sizes", host);
  rtc::Configuration config;
  config.local_addresses = {"127.0.0.1"};
  auto pc = rtc::PeerConnection::create(config, {});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<rtc::PeerConnection>>(pc));
  state->pc = std::get<std::shared_ptr<rtc::PeerConnection>>(pc);
  state->page.attach();
  std::weak_ptr<NativeSessionState> weak = state;
  auto events = std::make_shared<SessionEvents>();
  start_native_session_loop(runtime.executor(), events, state);
  auto handle = std::make_unique<NativeSessionHandle>(events, std::move(state));

  // Two seconds of a thousand changes a second, in bursts of a hundred, then a third size.
  const auto start = std::chrono::steady_clock::now();
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 100; ++i) {
      const bool big = i % 2;
      events->push(session_event::Pipeline{VideoSize{big ? 1280u : 640u, big ? 720u : 360u}});
    }
    std::this_thread::sleep_for(100ms);
  }
  events->push(session_event::Pipeline{VideoSize{800, 600}});
  const Json newest{{"width", 800}, {"height", 600}};
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(emitted.wait_for(lock, 15s, [&] { return !sizes.empty() && sizes.back() == newest; }));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  handle.reset();  // the loop ends and lets the state go before the runtime does
  for (int i = 0; i < 1500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());

  // At most one report per spacing, plus the first.
  const auto bound = static_cast<std::size_t>(seconds / std::chrono::duration<double>(kSizeReportSpacing).count()) + 2;
  const std::string text = capture.text();
  const std::size_t lines = count_of(text, "[viewer] 画面尺寸");
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, bound);
  EXPECT_GE(count_of(text, "次变化未记录"), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sizes.size(), lines);
}

}  // namespace
}  // namespace molvex_viewer
