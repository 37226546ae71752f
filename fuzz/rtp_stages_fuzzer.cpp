// Peer-chosen numbers driving the stateful stages: sequence jumps, wraps, duplicates, NACK lists
// and feedback timing must neither crash nor make any stage loop or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/bytes/byte_reader.hpp"
#include "platform/webrtc/rtp/nack_generator.hpp"
#include "platform/webrtc/rtp/receive_statistics.hpp"
#include "platform/webrtc/rtp/send_pipeline.hpp"
#include "platform/webrtc/rtp/twcc_feedback.hpp"

namespace rtp = molvex_platform::webrtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp::ByteReader r(rtp::ByteView(reinterpret_cast<const std::byte*>(data), size));
  rtp::ManualClock clock;
  rtp::ReceiveStatistics stats(1, 90000);
  rtp::NackGenerator nacks;
  rtp::TwccFeedbackGenerator twcc(2);
  size_t sent = 0;
  rtp::StreamInfo info{1, 3, 102, 118, 90000, true, uint8_t{4}, uint8_t{1}, "0", "c"};
  // The send callback only counts emitted packets; case 5 uses that count to bound what a NACK
  // triggers.
  auto pipeline = rtp::build_send_pipeline(info, clock, [&](const rtp::RtpPacket&) { ++sent; });

  while (r.remaining() >= 5) {
    const uint8_t op = r.u8();
    const uint16_t seq = r.u16();
    const uint16_t arg = r.u16();
    // The clock only moves forward, by 0 to 63 ms per record; for example arg 130 gives 130 % 64 =
    // 2, so 2000 us.
    clock.advance_us(arg % 64 * 1000);
    switch (op % 6) {
      case 0:
        // arg * 3000 fits in 32 bits: at most 65535 * 3000 = 196,605,000.
        stats.on_packet(seq, uint32_t(arg) * 3000, clock.now_us(), arg);
        nacks.on_packet(seq);
        break;
      case 1:
        twcc.on_packet(seq, clock.now_us() + int64_t(arg) * 97, 1);
        break;
      case 2: {
        size_t statuses = 0;
        // Each feedback is capped at 400 statuses and a whole build at 3200, so an unbounded
        // backlog shows up as an abort.
        for (const auto& fb : twcc.build()) {
          statuses += fb.packets.size();
          if (fb.packets.size() > 400 || !rtp::write_transport_feedback_fci(fb)) std::abort();
        }
        if (statuses > 3200) std::abort();
        break;
      }
      case 3:
        if (nacks.due(clock.now_us()).size() > 1000) std::abort();
        stats.make_block(clock.now_us());
        break;
      case 4: {
        rtp::RtpPacket p;
        p.ssrc = 1;
        p.sequence_number = seq;
        p.timestamp = arg;
        pipeline->send(p);
        break;
      }
      case 5: {
        rtp::GenericNack nack{9, 1, {}};
        // At most 63 numbers, spaced by 3 and wrapping in 16 bits; for example seq 65534 with i =
        // 1 gives 1.
        for (uint16_t i = 0; i < arg % 64; ++i) nack.lost.push_back(uint16_t(seq + i * 3));
        const size_t before = sent;
        pipeline->on_rtcp({nack});
        // Resends only: repair packets protect new numbers, never resends.
        if (sent - before > nack.lost.size()) std::abort();
        break;
      }
    }
  }
  return 0;
}
