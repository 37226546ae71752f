/*
 * Writes frame-trace lines for sent RTP: one stream line at construction, then one per frame,
 * grouping consecutive packets that share an RTP timestamp, timed from before the first write to
 * after the last.
 */
#include "host/trace/send_trace.hpp"

#include <fmt/format.h>

#include "core/base/frame_trace.hpp"

namespace molvex_host {

namespace ft = molvex_core::frame_trace;

SendTrace::SendTrace(molvex_core::FrameTraceFile& file, molvex_media::MonoTime start, std::uint32_t base)
    : file_(file) {
  file_.add(fmt::format(R"({{"e":"rtp","start":{},"base":{}}})", ft::wall_us(start), base));
}

void SendTrace::packet(std::span<const std::uint8_t> packet, molvex_media::MonoTime before,
                       molvex_media::MonoTime after) {
  // Shorter than the fixed 12-byte RTP header: no timestamp to read.
  if (packet.size() < 12) return;
  // Bytes 4-7 hold the big-endian RTP timestamp; the marker bit in byte 1 closes the frame.
  const std::uint32_t ts = std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 |
                           std::uint32_t(packet[6]) << 8 | packet[7];
  const bool marker = (packet[1] & 0x80) != 0;
  if (open_ && ts != ts_) finish();  // a frame cut short (a failed write) ends at the next one
  if (!open_) {
    open_ = true;
    ts_ = ts;
    first_ = before;
    packets_ = bytes_ = 0;
  }
  last_ = after;
  ++packets_;
  bytes_ += packet.size();
  if (marker) finish();
}

void SendTrace::finish() {
  open_ = false;
  file_.add(fmt::format(R"({{"e":"send","ts":{},"first":{},"last":{},"packets":{},"bytes":{}}})", ts_,
                      ft::wall_us(first_), ft::wall_us(last_), packets_, bytes_));
}

std::shared_ptr<SendTrace> make_send_trace(molvex_media::MonoTime start, std::uint32_t base) {
  auto* file = ft::file();
  // With the trace off there is no file, and callers get null.
  if (!file) return nullptr;
  return std::make_shared<SendTrace>(*file, start, base);
}

}  // namespace molvex_host
