/*
 * Exercises the path from queued latency samples to a log file. take_latency_samples drains the
 * shared queue from the front, but only while each sample's probe record is filled.
 * latency_log_line turns a reading into one JSON line, append_latency_log appends batches of
 * lines, and latency_log_path_from_env reads the file name from MOLVEX_LATENCY_LOG.
 */
#include "viewer/session/latency_log.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

// A record given no result stays pending, which the taker treats as still being analysed.
std::shared_ptr<ProbeRecord> record(std::optional<ProbeResult> done) {
  auto r = std::make_shared<ProbeRecord>();
  if (done) r->fill(*done);
  return r;
}

// Pushes straight into the queue under samples_mutex with stages 1, 3 and 7 ms after receipt, so
// samples differ only by recv_ms.
void queue(VideoShared& shared, std::shared_ptr<ProbeRecord> probe, std::uint64_t recv_ms) {
  LatencySample s;
  s.probe = std::move(probe);
  s.received_ms = recv_ms;
  s.assembled_ms = recv_ms + 1;
  s.decoded_ms = recv_ms + 3;
  s.presented_ms = recv_ms + 7;
  s.estimated = true;
  std::lock_guard lock(shared.samples_mutex);
  shared.samples.push_back(std::move(s));
}

TEST(LatencyLog, TakesOnlyAnalysedSamplesInOrder) {
  auto [shared, receiver] = make_video_shared();
  const ProbeResult stamp{true, 1'760'000'000'000, false, 0};
  queue(*shared, record(stamp), 100);
  queue(*shared, record(ProbeResult{}), 200);  // analysed, nothing read: still taken
  auto pending = record(std::nullopt);
  queue(*shared, pending, 300);
  queue(*shared, record(stamp), 400);  // complete, but behind one still being analysed

  // Taking stops at the pending sample at 300, so only 100 and 200 come out; an immediate second
  // call still finds it at the head and returns nothing.
  auto first = take_latency_samples(*shared);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].received_ms, 100u);
  EXPECT_EQ(first[1].received_ms, 200u);
  EXPECT_TRUE(take_latency_samples(*shared).empty());

  // Once filled, the held sample and the complete one behind it come out in queue order.
  pending->fill(stamp);
  auto second = take_latency_samples(*shared);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].received_ms, 300u);
  EXPECT_EQ(second[1].received_ms, 400u);
  std::lock_guard lock(shared->samples_mutex);
  EXPECT_TRUE(shared->samples.empty());
}

// capture and probe come from the probe result, recv through presented from the reading, est from
// the estimated flag.
TEST(LatencyLog, LinesCarryThePageCommandKeys) {
  LatencyReading r;
  r.probe = ProbeResult{true, 1'760'000'000'123, true, 77};
  r.received_ms = 1'760'000'000'130;
  r.assembled_ms = 1'760'000'000'131;
  r.decoded_ms = 1'760'000'000'135;
  r.presented_ms = 1'760'000'000'140;
  r.estimated = true;
  EXPECT_EQ(latency_log_line(r),
            R"({"capture":1760000000123,"recv":1760000000130,"assembled":1760000000131,"decoded":1760000000135,)"
            R"("presented":1760000000140,"probe":77,"est":true})");
  r.probe = ProbeResult{false, 42, false, 9};  // an invalid stamp and no brightness read nothing
  r.estimated = false;
  EXPECT_EQ(latency_log_line(r),
            R"({"capture":0,"recv":1760000000130,"assembled":1760000000131,"decoded":1760000000135,)"
            R"("presented":1760000000140,"probe":null,"est":false})");
}

// The steps object follows the top-level keys; ts is an integer, step times keep their fractions,
// and whole values carry a trailing .0 as in 132.0.
TEST(LatencyLog, ALineCarriesTheFinerStepsWhenKnown) {
  LatencyReading r;
  r.probe = ProbeResult{true, 1'760'000'000'123, false, 0};
  r.received_ms = 1'760'000'000'130;
  r.steps.timestamp = 3'000'000'000u;
  const double at[] = {1'760'000'000'130.25, 1'760'000'000'131.5, 1'760'000'000'131.75, 1'760'000'000'132.0,
                       1'760'000'000'135.125, 1'760'000'000'135.5, 1'760'000'000'136.0, 1'760'000'000'139.0,
                       1'760'000'000'139.5, 1'760'000'000'140.0, 1'760'000'000'141.0, 1'760'000'000'142.5};
  SampleSteps& s = r.steps;
  double* fields[] = {&s.received_ms, &s.received_last_ms, &s.assembled_ms, &s.decode_start_ms, &s.decoded_ms,
                      &s.taken_ms, &s.convert_start_ms, &s.converted_ms, &s.dispatched_ms, &s.paint_start_ms,
                      &s.paint_end_ms, &s.presented_ms};
  for (std::size_t i = 0; i < std::size(at); ++i) *fields[i] = at[i];
  const std::string line = latency_log_line(r);
  EXPECT_NE(line.find(R"(,"steps":{"ts":3000000000,"recv":1760000000130.25,"recvLast":1760000000131.5,)"
                      R"("assembled":1760000000131.75,"decodeStart":1760000000132.0,"decoded":1760000000135.125,)"
                      R"("taken":1760000000135.5,"convStart":1760000000136.0,"convEnd":1760000000139.0,)"
                      R"("dispatched":1760000000139.5,"paintStart":1760000000140.0,"paintEnd":1760000000141.0,)"
                      R"("presented":1760000000142.5}})"),
            std::string::npos)
      << line;
}

TEST(LatencyLog, AppendsLinesAndReadsThePathFromTheEnvironment) {
  // The process id keeps this directory apart from other runs in the same temporary folder.
  const auto dir = std::filesystem::temp_directory_path() / ("molvex-latency-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "samples.jsonl").string();
  LatencyReading r;
  r.probe = ProbeResult{true, 5, false, 0};
  // Batches of one, two and zero readings give three lines; the empty batch succeeds and writes
  // nothing.
  ASSERT_TRUE(append_latency_log(path, {r}));
  ASSERT_TRUE(append_latency_log(path, {r, r}));
  ASSERT_TRUE(append_latency_log(path, {}));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = latency_log_line(r) + "\n";
  EXPECT_EQ(text.str(), line + line + line);
  // A missing parent directory is not created; the call reports false.
  EXPECT_FALSE(append_latency_log((dir / "missing" / "samples.jsonl").string(), {r}));
  std::filesystem::remove_all(dir);

  unsetenv("MOLVEX_LATENCY_LOG");
  EXPECT_FALSE(latency_log_path_from_env());
  // An empty value counts the same as an unset variable.
  setenv("MOLVEX_LATENCY_LOG", "", 1);
  EXPECT_FALSE(latency_log_path_from_env());
  setenv("MOLVEX_LATENCY_LOG", "/tmp/x.jsonl", 1);
  EXPECT_EQ(latency_log_path_from_env(), "/tmp/x.jsonl");
  unsetenv("MOLVEX_LATENCY_LOG");
}

}  // namespace
}  // namespace molvex_viewer
