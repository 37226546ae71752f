#pragma once
// For measuring tools: with MOLVEX_FRAME_TRACE naming a file, the program appends one JSON object a
// line for each step of a video frame's way that the code records (the host's grab, encode and
// send; times in wall-clock microseconds), so a bench can split a frame's latency into stages and
// look at the slowest frames, not only the medians. Lines are collected in memory and written by a
// thread of their own four times a second: the media threads never wait for the file. Nothing is
// recorded when the variable is unset or empty.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace molvex_core {

class FrameTraceFile {
 public:
  // Appends to `path` (created when missing). The lines kept in memory are bounded: beyond 8 MiB
  // waiting to be written, lines are dropped and counted.
  explicit FrameTraceFile(std::string path);
  ~FrameTraceFile();  // writes what is left
  FrameTraceFile(const FrameTraceFile&) = delete;
  FrameTraceFile& operator=(const FrameTraceFile&) = delete;

  void add(std::string_view line);
  // Writes what was added so far before returning.
  void flush();
  std::uint64_t dropped() const;

 private:
  void run();
  void write_out(std::string& text);

  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  std::uint64_t dropped_ = 0;
  std::uint64_t added_ = 0, written_ = 0;
  bool stop_ = false;
  bool flush_asked_ = false;
  std::condition_variable written_cv_;
  std::thread thread_;
};

namespace frame_trace {

// The file named by MOLVEX_FRAME_TRACE, opened at the first call; null when not asked for.
FrameTraceFile* file();
inline bool enabled() { return file() != nullptr; }
// Wall-clock microseconds since the Unix epoch of a steady-clock instant (one offset for the whole
// process, taken at the first call, so instants keep their order and distances).
std::int64_t wall_us(std::chrono::steady_clock::time_point at);
// Appends the line when tracing is on.
void add(std::string_view line);

}  // namespace frame_trace

}  // namespace molvex_core
