#pragma once
// The capture -> encoder hand-over of one session: a single-slot mailbox (a newer frame replaces
// one not yet taken), the encoder thread "molvex-encoder" that drains it, and the shared control
// flags read and set by the session, capture, encoder and output sides.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/video/connection_mark.hpp"
#include "host/video/frame_queue.hpp"
#include "media/callback_guard.hpp"
#include "media/captured_frame.hpp"
#include "media/video_encoder.hpp"
#include "platform/encoder/encoder.hpp"

namespace molvex_host {

using molvex_media::MonoTime;

struct EncoderControl {
  // The mailbox: at most one frame; the encoder always works on the newest one.
  std::mutex slot_mutex;
  std::condition_variable slot_wake;
  std::optional<molvex_media::CapturedFrame> slot;
  // When the viewer connected, shared with the RTP sender (the pipeline hands it the same one):
  // written by request_connect_keyframe, taken up by the encoder thread with take_connection.
  std::shared_ptr<ConnectionMark> connection = std::make_shared<ConnectionMark>();

  std::atomic<std::uint64_t> last_keyframe_bytes{0};
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> frames_captured{0};
  std::atomic<std::uint64_t> keyframes{0};
  molvex_media::TextSlot encoder_name;
  molvex_media::TextSlot pipeline_error;  // polled by the session's tick

  std::atomic<std::uint32_t> bitrate{0};
  std::atomic<std::uint32_t> fps{0};
  std::atomic<std::uint32_t> still_qp{0};  // the preset's still target; 0: the encoder's own
  std::atomic<bool> stop{false};
  std::atomic<bool> force_keyframe{false};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> reconfigure{false};
  // Connections the encoder thread has taken up (written by it alone, in take_connection). A frame
  // it finishes while a newer one waits was begun for no one.
  std::atomic<std::uint64_t> connections_taken{0};
  // Nothing is encoded for a viewer that has not connected yet, whose frames the sender would only
  // drop (next_picture says when). Set by the session before the thread starts.
  std::atomic<bool> idle_until_connected{false};
  // Width << 32 | height of the running capture, 0 before it started: the encoder thread makes the
  // encoder from it while the first frame is still being grabbed (set by expect_capture_size).
  std::atomic<std::uint64_t> capture_size{0};

  // The encoder thread's clock (capture instants of re-encodes, the 200 ms and key-frame rules).
  // Set before the thread starts and never changed; empty: the steady clock. Tests inject theirs.
  std::function<MonoTime()> clock;
  MonoTime now() const { return clock ? clock() : MonoTime::clock::now(); }

  // Wakes the encoder thread. Taking the mutex first means a wake between the thread's check of
  // the flags and its wait is not lost.
  void wake() {
    { std::lock_guard lock(slot_mutex); }
    slot_wake.notify_all();
  }
  // A key frame as soon as pacing allows (a new capture, connected, a dropped frame).
  void request_forced_keyframe() {
    force_keyframe.exchange(true);
    wake();
  }
  void expect_capture_size(std::uint32_t width, std::uint32_t height) {
    capture_size.exchange(std::uint64_t(width) << 32 | height);
    wake();
  }
  // The connection has just connected: a key frame at once, whatever was encoded before (those
  // frames were dropped by the RTP sender, and the viewer shows nothing until a key frame), of a
  // picture grabbed now: one left from while the connection was made would show the viewer the
  // past (the session asks the capture for a new grab along with this). The mark, one write, tells
  // the sender and the encoder thread at once; the thread is woken after it.
  // Marks `at` (now when not given) and returns it.
  MonoTime request_connect_keyframe() { return request_connect_keyframe(now()); }
  MonoTime request_connect_keyframe(MonoTime at) {
    connection->set(at);
    request_forced_keyframe();
    return at;
  }
  // The encoder thread's side: the instant of a connection it has not taken up yet, now taken up
  // (the newest, when several came meanwhile); empty when there is none.
  std::optional<MonoTime> take_connection() {
    const auto count = connection->count();
    if (count == connections_taken.load()) return std::nullopt;
    connections_taken.store(count);
    return connection->at();
  }
};

// The frame sink given to the capture source: newest frame into the mailbox, encoder woken.
void capture_frame_callback(EncoderControl& control, molvex_media::CapturedFrame frame);

// Whether the next frame must be a key frame, given the last key frame's instant.
bool keyframe_due(const EncoderControl& control, std::optional<MonoTime> last_keyframe, MonoTime now);

// The encoder's output: into the bounded queue, or dropped with a forced key frame when full.
void encoded_frame_sink(EncoderControl& control, FrameQueue& queue, molvex_media::EncodedFrame frame);

// Body of "molvex-encoder": returns when `stop` is set, the encoder cannot be created or a panic
// ended it (the text then in pipeline_error). `backend` null: libavcodec.
void encoder_thread_main(std::shared_ptr<EncoderControl> control, std::shared_ptr<FrameQueue> queue,
                         std::shared_ptr<molvex_platform::encoder::H264Backend> backend);

}  // namespace molvex_host
