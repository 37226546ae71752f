#pragma once
// Encoder -> RTP sender: a bounded queue of encoded frames. Four frames cap the latency between
// the encoder and the network at about 130 ms at 30 fps. The encoder thread encodes only while
// fewer than four wait: with the queue full it leaves the newest grab in its mailbox and encodes it
// once the sender has taken a frame, and since the encoder compares each picture with the one it
// coded last, that frame carries every change in between. Nothing the viewer holds is thrown away,
// as a dropped frame would (the stream is then undecodable until a key frame).
// Room is counted in time too: the sender tells the bytes it may have waiting (a short while at the
// pacing rate) and which frame it is sending; while the frames waiting and the one on its way hold
// more than that, the encoder waits as well. On a slow link (a large key frame, the first seconds,
// a path that has just narrowed) the next picture is then encoded when it can leave at once, and
// so shows what the screen shows now, instead of queueing behind older ones.
#include <algorithm>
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
    queued_bytes_ += frame.bytes.size();
    items_.push_back(std::move(frame));
    ready_.notify_one();
    return true;
  }
  // Whether an encode may begin: fewer than kCapacity frames wait (or the queue is closed, where
  // whatever comes is dropped anyway).
  bool has_room() const {
    std::lock_guard lock(mutex_);
    return room_locked();
  }
  // The bytes the sender may have waiting before the encoder waits too (0: no such limit).
  void set_room_bytes(std::size_t bytes) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      const bool had = room_locked();
      room_bytes_ = bytes;
      if (!had && room_locked()) notify = on_room_;
    }
    if (notify) notify();
  }
  // The sender is done with the frame it took last (its bytes no longer count).
  void sent() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      const bool had = room_locked();
      sending_bytes_ = 0;
      if (!had && room_locked()) notify = on_room_;
    }
    if (notify) notify();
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
      const bool had = room_locked();
      frame = std::move(items_.front());
      items_.pop_front();
      queued_bytes_ -= std::min(queued_bytes_, frame->bytes.size());
      sending_bytes_ = frame->bytes.size();  // until sent()
      if (!had && room_locked()) notify = on_room_;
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
  bool room_locked() const {
    if (closed_) return true;
    if (items_.size() >= kCapacity) return false;
    const std::size_t waiting = queued_bytes_ + sending_bytes_;
    return room_bytes_ == 0 || waiting == 0 || waiting < room_bytes_;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<molvex_media::EncodedFrame> items_;
  std::function<void()> on_room_;
  std::size_t queued_bytes_ = 0, sending_bytes_ = 0, room_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace molvex_host
