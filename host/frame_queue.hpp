#pragma once
// Encoder -> RTP sender: a bounded queue of encoded frames. Four frames cap the latency between
// the encoder and the network at about 130 ms at 30 fps; a full queue makes the sink drop the
// frame and ask for a key frame instead of letting the delay grow.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "media/video_encoder.hpp"

namespace molvex_host {

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  // False when full or closed; never waits.
  bool try_push(molvex_media::EncodedFrame frame) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(std::move(frame));
    ready_.notify_one();
    return true;
  }
  // The next frame; nothing once closed and empty, or after `wait` without a frame.
  std::optional<molvex_media::EncodedFrame> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    auto frame = std::move(items_.front());
    items_.pop_front();
    return frame;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<molvex_media::EncodedFrame> items_;
  bool closed_ = false;
};

}  // namespace molvex_host
