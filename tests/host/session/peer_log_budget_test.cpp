// The allowance for log lines a viewer can cause: a flood leaves a bounded trace and a count.
#include "host/session/peer_log_budget.hpp"

#include <gtest/gtest.h>

#include "host/files/file_receiver.hpp"
#include "tests/core/log_capture.hpp"

namespace molvex_host {
namespace {

// Counts non-overlapping matches: each search resumes just past the previous match, so "aaaa"
// holds "aa" twice, not three times.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(PeerLogBudget, AHundredLinesAMinuteThenOneCount) {
  molvex_test::LogCapture capture;
  PeerLogBudget budget;
  auto t0 = PeerLogBudget::Clock::now();
  std::size_t allowed = 0;
  // 24000 calls one millisecond apart span 24 s, all inside one minute, so only the minute's
  // allowance passes; the 23900 expected in the log is 24000 minus 100 allowed.
  for (int i = 0; i < 24000; ++i) allowed += budget.allow(t0 + std::chrono::milliseconds(i));  // 24 s
  EXPECT_EQ(allowed, kPeerLogLinesPerMinute);
  // 61 s is past the first minute, so a line is allowed again; the checks below require the notice
  // and the refused count to appear once each.
  EXPECT_TRUE(budget.allow(t0 + std::chrono::seconds(61)));
  std::string text = capture.text();
  EXPECT_EQ(count_of(text, "其余略去"), 1u);
  EXPECT_EQ(count_of(text, "控制端引起的日志略去 23900 行"), 1u);
}

TEST(PeerLogBudget, AFloodOfFileStartsLeavesABoundedTrace) {
  molvex_test::LogCapture capture;
  // The writer callback accepts every command, and the receiver gets a budget of its own, so the
  // 5000 starts below draw on one fresh allowance.
  FileReceiver rx([](FileWriterCommand) { return true; }, "/downloads", {}, std::make_shared<PeerLogBudget>());
  for (int i = 0; i < 5000; ++i) {
    rx.handle_file_message(R"({"t":"file-start","id":"f)" + std::to_string(i) + R"(","name":"a.bin","size":1})");
  }
  std::string text = capture.text();
  // Every host line carries this prefix; the bound allows two lines beyond the minute's allowance.
  EXPECT_LE(count_of(text, "[host] "), kPeerLogLinesPerMinute + 2);
}

}  // namespace
}  // namespace molvex_host
