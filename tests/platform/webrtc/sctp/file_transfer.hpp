#pragma once
// The viewer page's file sender, for transfer tests: chunks of `chunk` bytes, a pause above 1 MiB
// buffered until the low-threshold event reports 256 KiB, while the other end reads and hashes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "tests/platform/webrtc/sctp/sha256_digest.hpp"

namespace molvex_platform::webrtc::testing {

inline constexpr std::size_t kPauseAbove = 1024 * 1024;
inline constexpr std::size_t kResumeAt = 256 * 1024;

struct FileTransfer {
  bool failed = false;  // a send failed, the sender hit its time limit, or the reader gave up
  std::size_t received = 0;
  std::vector<unsigned char> sent_digest, received_digest;
  std::size_t peak_buffered = 0;
};

inline FileTransfer transfer_file(DataChannel& from, DataChannel& to, std::size_t total, std::size_t chunk,
                                  std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable low;
  bool low_seen = false;
  from.set_buffered_amount_low(kResumeAt, [&] {
    std::lock_guard lock(mutex);
    low_seen = true;
    low.notify_all();
  });
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> failed{false};
  FileTransfer result;
  std::thread sender([&] {
    Sha256 digest;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t offset = 0; offset < total && !failed; offset += chunk) {
      auto bytes = pattern(chunk, static_cast<unsigned>(offset / chunk));
      if (from.buffered_amount() > kPauseAbove) {
        std::unique_lock lock(mutex);
        low_seen = false;
        // Re-check under the lock: the event may have fired between the test and the wait.
        while (!low_seen && from.buffered_amount() > kResumeAt) {
          if (std::chrono::steady_clock::now() > deadline) {
            failed = true;
            break;
          }
          low.wait_for(lock, std::chrono::milliseconds(50));
        }
      }
      digest.add(bytes);
      if (from.send_binary(bytes)) failed = true;
      peak = std::max(peak.load(), from.buffered_amount());
    }
    result.sent_digest = digest.done();
  });
  Sha256 digest;
  while (result.received < total) {
    auto event = next(to, std::chrono::seconds(20));
    if (!event || !std::holds_alternative<BinaryMessage>(*event)) break;
    auto& data = std::get<BinaryMessage>(*event).data;
    digest.add(data);
    result.received += data.size();
  }
  if (result.received < total) failed = true;
  sender.join();
  from.set_buffered_amount_low(kResumeAt, {});
  result.received_digest = digest.done();
  result.failed = failed;
  result.peak_buffered = peak;
  return result;
}

}  // namespace molvex_platform::webrtc::testing
