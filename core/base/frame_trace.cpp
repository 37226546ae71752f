/*
 * Buffers trace lines under one mutex and hands them to a writer thread that appends them to the
 * file. add appends to pending_ and counts added_. The writer wakes every 250 ms, or when flush or
 * the destructor asks. It swaps the buffer out, writes with the lock released, then sets written_
 * to the count it took. flush waits until written_ reaches the count it saw, and stop_ makes the
 * writer do one last pass and exit.
 */
#include "core/base/frame_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/thread_name.hpp"

namespace molvex_core {

namespace {
constexpr std::size_t kMostPending = 8 * 1024 * 1024;
}

FrameTraceFile::FrameTraceFile(std::string path) : path_(std::move(path)) {
  // The thread starts in the body, after every member is initialised, so run() never sees a
  // half-built object.
  thread_ = std::thread([this] { run(); });
}

FrameTraceFile::~FrameTraceFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FrameTraceFile::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  // The +1 is the newline. While the buffer is full, each line is only counted in dropped_ until
  // the writer empties it.
  if (pending_.size() + line.size() + 1 > kMostPending) {
    ++dropped_;
    return;
  }
  pending_.append(line);
  pending_.push_back('\n');
  ++added_;
}

void FrameTraceFile::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = added_;
  flush_asked_ = true;
  wake_.notify_all();
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

std::uint64_t FrameTraceFile::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FrameTraceFile::write_out(std::string& text) {
  if (text.empty()) return;
  // The file is opened in append mode for each batch, and the batch is cleared whether or not it
  // opened.
  if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  text.clear();
}

void FrameTraceFile::run() {
  set_thread_name("molvex-trace");
  std::string text;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop_ || flush_asked_; });
    const bool stopping = stop_;
    flush_asked_ = false;
    // Taking upto under the same lock as the swap means written_ never counts a line that is not
    // in `text`.
    std::swap(text, pending_);
    const std::uint64_t upto = added_;
    lock.unlock();
    write_out(text);
    lock.lock();
    written_ = upto;
    written_cv_.notify_all();
    // `stopping` was read before the final write, so lines added after that are not written.
    if (stopping) return;
  }
}

namespace frame_trace {

FrameTraceFile* file() {
  static FrameTraceFile* const opened = []() -> FrameTraceFile* {
    const char* path = std::getenv("MOLVEX_FRAME_TRACE");
    if (!path || !*path) return nullptr;
    return new FrameTraceFile(path);  // kept to the end of the process: media threads may still trace
  }();
  return opened;
}

std::int64_t wall_us(std::chrono::steady_clock::time_point at) {
  // Taken once, so every instant maps through one offset and keeps its order and distances.
  static const std::int64_t offset_us = [] {
    const auto steady = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() -
           std::chrono::duration_cast<std::chrono::microseconds>(steady.time_since_epoch()).count();
  }();
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() + offset_us;
}

void add(std::string_view line) {
  if (auto* f = file()) f->add(line);
}

}  // namespace frame_trace

}  // namespace molvex_core
