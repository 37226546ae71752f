#pragma once
// Encoder -> RTP sender: a bounded queue of encoded frames. Four frames cap the latency between
// the encoder and the network at about 130 ms at 30 fps. The encoder thread encodes only while
// fewer than four wait: with the queue full it leaves the newest grab in its mailbox and encodes it
// once the sender has taken a frame, and since the encoder compares each picture with the one it
// coded last, that frame carries every change in between. Nothing the viewer holds is thrown away,
// as a dropped frame would (the stream is then undecodable until a key frame).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "media/video_encoder.hpp"

namespace molvex_host {

class FrameQueue {
 public:
  // The encoder encodes while fewer than this many wait.
  static constexpr std::size_t kCapacity = 4;
  // What the queue takes: one encode may give two frames (a picture, and right after it a frame
  // re-coding still areas of the same picture), so an encode begun with room always fits.
  static constexpr std::size_t kLimit = kCapacity + 1;

  // False when full or closed; never waits.
  bool try_push(molvex_media::EncodedFrame frame) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= kLimit) return false;
    items_.push_back(std::move(frame));
    ready_.notify_one();
    return true;
  }
  // Whether an encode may begin: fewer than kCapacity frames wait (or the queue is closed, where
  // whatever comes is dropped anyway).
  bool has_room() const {
    std::lock_guard lock(mutex_);
    return closed_ || items_.size() < kCapacity;
  }
  // Called, outside the queue's lock, whenever a pop or the close gives room back to a queue that
  // had none; empty: nobody.
  void on_room(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    on_room_ = std::move(notify);
  }
  // The next frame; nothing once closed and empty, or after `wait` without a frame.
  std::optional<molvex_media::EncodedFrame> pop(std::chrono::milliseconds wait) {
    std::function<void()> notify;
    std::optional<molvex_media::EncodedFrame> frame;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      frame = std::move(items_.front());
      items_.pop_front();
      if (items_.size() == kCapacity - 1) notify = on_room_;
    }
    if (notify) notify();
    return frame;
  }
  void close() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_all();
      notify = on_room_;
    }
    if (notify) notify();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<molvex_media::EncodedFrame> items_;
  std::function<void()> on_room_;
  bool closed_ = false;
};

}  // namespace molvex_host
