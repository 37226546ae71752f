#pragma once
// Encoded frames to paced RTP packets on the video track: the sender thread takes each access unit
// from the frame queue, splits it with the H.264 payloader, stamps a 90 kHz timestamp from the
// capture instant and paces the packets on the track's pacer: before each packet it waits until
// what left before (media, the repair packets and resends the layer adds) is paid for at the
// session's pacing rate, and between frames it pads while the pacer asks for a probe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/base/named_thread.hpp"
#include "host/video/connection_mark.hpp"
#include "host/video/frame_queue.hpp"
#include "media/captured_frame.hpp"
#include "platform/webrtc/rtp/pacer.hpp"

namespace molvex_host {

struct RtpSenderShared {
  // `connection`: the encoder control's connection mark, read here and never written.
  explicit RtpSenderShared(std::shared_ptr<const ConnectionMark> connection) : connection(std::move(connection)) {}

  std::atomic<std::uint64_t> frames_sent{0};
  // When the viewer last connected: frames encoded before it went to no one and are dropped even
  // when they reach the sender after it.
  const std::shared_ptr<const ConnectionMark> connection;

  bool sendable(const molvex_media::EncodedFrame& frame) const {
    return !halted.load() && connection->covers(frame.encoded_at);
  }

  // At the session's end, from any thread: once halt() has returned no packet is written (a write
  // in progress is waited for), the frames still coming are dropped, and the track's resends for
  // the viewer's NACKs have stopped too.
  void halt() {
    std::lock_guard lock(write_mutex);
    halted.store(true);
    if (halt_track) halt_track();
  }
  // The track's own halt, run by halt(); at once when the halt came first.
  void set_halt_track(std::function<void()> action) {
    std::lock_guard lock(write_mutex);
    if (halted.load()) {
      action();
      return;
    }
    halt_track = std::move(action);
  }
  std::mutex write_mutex;  // held by the sender around each write
  std::atomic<bool> halted{false};
  std::function<void()> halt_track;  // under write_mutex
};

struct PacketiserParams {
  molvex_media::MonoTime start;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 102;
  std::uint16_t first_sequence = 0;
  std::uint32_t timestamp_base = 0;
};

inline constexpr std::size_t kRtpPayloadLimit = 1188;  // 1200-byte packets with the 12-byte header

// t = base + floor(µs × 9 / 100) modulo 2^32, µs from the start to the capture (0 when earlier).
std::uint32_t rtp_timestamp(const PacketiserParams& params, molvex_media::MonoTime captured_at);

// The one steady clock of the rate path, in microseconds: the WebRTC layer stamps sends and
// feedback with it, and the pacer, the send rate and the announcements count in it. Injected as a
// RateClock wherever a decision reads the time (tests pass their own).
std::int64_t budget_now_us();
using RateClock = std::function<std::int64_t()>;

// Writes one whole RTP packet; an error text when the track refused it.
using RtpWrite = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

// Owns the thread "molvex-rtp": runs until the queue is closed and drained, or stop. Without a
// pacer nothing is paced; without a clock it reads budget_now_us.
class RtpSender {
 public:
  RtpSender(std::shared_ptr<FrameQueue> queue, RtpWrite write, std::shared_ptr<RtpSenderShared> shared,
            PacketiserParams params, std::string conn_id,
            std::shared_ptr<molvex_platform::webrtc::rtp::Pacer> pacer = nullptr, RateClock clock = {});
  ~RtpSender();  // closes the queue, stops and joins
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

 private:
  std::shared_ptr<FrameQueue> queue_;
  molvex_core::NamedThread thread_;
};

}  // namespace molvex_host
