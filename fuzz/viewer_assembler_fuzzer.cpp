// Any bytes as a stream of RTP packets and clock steps into the frame assembler, with the video
// thread's passes in between: no crash, memory stays within the assembler's bounds, NACK lists stay
// within 256, and the wait never points into the past while nothing can change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "viewer/frame_assembler.hpp"

using namespace molvex_viewer;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  AssemblerConfig config;
  config.codec = (data[0] & 1) ? Codec::vp8 : Codec::h264;
  config.nack_limit = 1 + (data[0] >> 1) % 20;
  if (data[1] & 1) config.fixed_giveup_ms = 50 + data[1] * 10;
  FrameAssembler a(config);
  Instant now = Instant{} + 1000s;
  std::vector<AssembledFrame> frames;
  std::uint16_t seq = 0;
  std::size_t off = 2;
  // Records: op, then for a packet: seq step (2 bytes), timestamp step, length, payload.
  while (off < size) {
    const std::uint8_t op = data[off++];
    if ((op & 0x3) == 0) {  // clock step and one pass
      now += std::chrono::milliseconds(op);
      frames.clear();
      a.collect_frames(now, frames);
      a.giveup_check(now);
      a.keyframe_rule(now);
      auto nack = a.nack_pass(now);
      if (nack.size() > kMaxNackList) std::abort();
      (void)a.take_request_flag();
      a.set_rtt(std::chrono::milliseconds(1 + op * 8));
      if (op & 0x80) a.resync();
      // After a pass, no deadline may already have passed unless the next pass changes something;
      // a second pass at the same instant must leave the deadline strictly ahead. (With more than
      // 256 missing packets the NACK list's cap leaves some due for the next pass: real work.)
      a.collect_frames(now, frames);
      a.giveup_check(now);
      a.keyframe_rule(now);
      a.nack_pass(now);
      if (auto d = a.next_deadline(); d && *d <= now && a.missing_count() <= kMaxNackList) std::abort();
      continue;
    }
    if (off + 4 > size) break;
    const std::int16_t step = static_cast<std::int16_t>(data[off] << 8 | data[off + 1]);
    seq = static_cast<std::uint16_t>(seq + step);
    const std::uint32_t ts = data[off + 2];
    const std::size_t len = std::min<std::size_t>(data[off + 3], size - off - 4);
    off += 4;
    std::vector<std::uint8_t> payload(data + off, data + off + len);
    off += len;
    // Large payloads now and then, to reach the byte bound without huge inputs.
    if ((op & 0xF0) == 0xF0) payload.resize(payload.size() + (std::size_t(1) << 16), 0x41);
    a.insert(QueuedPacket{now, std::move(payload), ts, seq, (op & 0x4) != 0});
    if (a.held_bytes() > kMaxHeldBytes) std::abort();
    if (a.held_packets() > std::size_t(kReorderWindow) + 1) std::abort();
    if (a.missing_count() > kMaxMissing) std::abort();
    if (a.keyframe_start_count() > a.held_packets()) std::abort();
  }
  return 0;
}
