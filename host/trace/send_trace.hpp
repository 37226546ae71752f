#pragma once
// The RTP side of the frame trace (core/base/frame_trace.hpp): per frame, when its first and last
// packets went to the track (before the first write, after the last) and how many there were, keyed
// by the RTP timestamp; and once per stream how that timestamp follows from a capture instant, so a
// bench can join these to the grab and the encode of the same picture.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/frame_trace.hpp"
#include "media/captured_frame.hpp"

namespace molvex_host {

class SendTrace {
 public:
  // Writes the stream's line to `file` (which outlives this): capture instants map to `base` +
  // 90 kHz ticks from `start`.
  SendTrace(molvex_core::FrameTraceFile& file, molvex_media::MonoTime start, std::uint32_t base);
  // One packet written (or refused) between the two instants, on the sender's thread.
  void packet(std::span<const std::uint8_t> packet, molvex_media::MonoTime before, molvex_media::MonoTime after);

 private:
  void finish();
  molvex_core::FrameTraceFile& file_;
  bool open_ = false;
  std::uint32_t ts_ = 0;
  molvex_media::MonoTime first_{}, last_{};
  std::size_t packets_ = 0, bytes_ = 0;
};

// A trace into the process's frame trace when it is on; null otherwise.
std::shared_ptr<SendTrace> make_send_trace(molvex_media::MonoTime start, std::uint32_t base);

}  // namespace molvex_host
