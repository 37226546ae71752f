/*
 * Checks that SendTrace turns outgoing RTP packets into one JSON line per frame in a
 * FrameTraceFile. Hand-built packets are fed with two instants each, the file is flushed and
 * closed, then read back line by line. The first line is a header carrying the base and the start
 * instant. Each following "send" line gives a timestamp, the first packet's first instant, the
 * last packet's second instant, a packet count and a byte count. The file sits in the temp
 * directory and is removed before and after the run.
 */
#include "host/trace/send_trace.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace molvex_host {
namespace {

using std::chrono::microseconds;

// Builds a minimal RTP packet: a 12-byte header with version 2 (0x80), the marker as the top bit
// of byte 1 over payload type 102, and the timestamp big-endian in bytes 4 to 7, with sequence
// number and SSRC left zero; the default 100-byte payload makes 112 bytes.
std::vector<std::uint8_t> rtp_packet(std::uint32_t ts, bool marker, std::size_t payload = 100) {
  std::vector<std::uint8_t> p(12 + payload, 0);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 102);
  p[4] = static_cast<std::uint8_t>(ts >> 24);
  p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8);
  p[7] = static_cast<std::uint8_t>(ts);
  return p;
}

TEST(SendTrace, OneLinePerFrameFromItsFirstPacketToItsLastAndAFrameCutShortEndsAtTheNext) {
  // Naming the file by process id keeps parallel runs apart, and the remove clears any file a
  // crashed run left behind.
  const auto path = (std::filesystem::temp_directory_path() / ("molvex-send-trace-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  const molvex_media::MonoTime t0{std::chrono::seconds(1000)};
  {
    molvex_core::FrameTraceFile file(path);
    // The 4'000'000'000 given here is the value the header line must echo as "base".
    SendTrace trace(file, t0, 4'000'000'000u);
    // Frame 1: three packets, the marker last. Frame 2: its marker packet never written (a
    // failed write), so it ends where frame 3 begins. Frame 3: one packet. Then a runt.
    trace.packet(rtp_packet(7, false), t0 + microseconds(10), t0 + microseconds(20));
    trace.packet(rtp_packet(7, false), t0 + microseconds(30), t0 + microseconds(40));
    trace.packet(rtp_packet(7, true, 50), t0 + microseconds(50), t0 + microseconds(60));
    trace.packet(rtp_packet(1507, false), t0 + microseconds(1000), t0 + microseconds(1010));
    trace.packet(rtp_packet(3007, true), t0 + microseconds(2000), t0 + microseconds(2005));
    // Five bytes are shorter than the 12-byte header, so this packet adds no line; the count of
    // four below depends on that.
    trace.packet(std::vector<std::uint8_t>(5, 0x80), t0, t0);
    // Flushing writes the buffered lines, and leaving the scope closes the file before it is read.
    file.flush();
  }
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(path);
  // One header line plus one line for each of the three timestamps 7, 1507 and 3007.
  ASSERT_EQ(lines.size(), 4u);
  // Converts an offset from t0 into the wall-clock microseconds the trace writes.
  const auto us = [&](int offset) { return molvex_core::frame_trace::wall_us(t0 + microseconds(offset)); };
  EXPECT_EQ(lines[0]["e"], "rtp");
  EXPECT_EQ(lines[0]["base"], 4'000'000'000u);
  EXPECT_EQ(lines[0]["start"], us(0));
  struct Want {
    std::uint32_t ts;
    int first, last;
    std::size_t packets, bytes;
  };
  // Frame 7's bytes are two 112-byte packets plus one with a 50-byte payload, 12 + 50 = 62.
  const Want want[] = {{7, 10, 60, 3, 112 + 112 + 62}, {1507, 1000, 1010, 1, 112}, {3007, 2000, 2005, 1, 112}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& l = lines[i + 1];
    EXPECT_EQ(l["e"], "send");
    EXPECT_EQ(l["ts"], want[i].ts) << i;
    EXPECT_EQ(l["first"], us(want[i].first)) << i;
    EXPECT_EQ(l["last"], us(want[i].last)) << i;
    EXPECT_EQ(l["packets"], want[i].packets) << i;
    EXPECT_EQ(l["bytes"], want[i].bytes) << i;
  }
}

}  // namespace
}  // namespace molvex_host
