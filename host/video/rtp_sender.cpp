#include "host/video/rtp_sender.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/thread_priority.hpp"
#include "host/video/h264_payloader.hpp"
#include "host/trace/send_delay.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kRtpSenderLog = "molvex_host::rtp";
constexpr std::uint8_t kPaddingBytes = 255;  // the most one padding count says
constexpr int kPaddingBurst = 16;
constexpr auto kProbePoll = std::chrono::milliseconds(2);
// What may wait for the network before the encoder waits too: this long at the pacing rate.
constexpr double kBacklogSeconds = 0.05;
}

std::uint32_t rtp_timestamp(const PacketiserParams& params, molvex_media::MonoTime captured_at) {
  std::uint64_t us = 0;
  if (captured_at > params.start) {
    us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(captured_at - params.start).count());
  }
  return static_cast<std::uint32_t>(params.timestamp_base + (us * 9 / 100));
}

std::int64_t budget_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

void write_header(std::vector<std::uint8_t>& p, bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                  std::uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[4] = static_cast<std::uint8_t>(ts >> 24);
  p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8);
  p[7] = static_cast<std::uint8_t>(ts);
  p[8] = static_cast<std::uint8_t>(ssrc >> 24);
  p[9] = static_cast<std::uint8_t>(ssrc >> 16);
  p[10] = static_cast<std::uint8_t>(ssrc >> 8);
  p[11] = static_cast<std::uint8_t>(ssrc);
}

// A padding-only packet (RFC 3550: P set, the last byte the padding's length) with the last
// frame's timestamp: receivers skip it, but it takes a sequence number, travels, and is reported
// in the transport-wide feedback like media.
void write_padding(std::vector<std::uint8_t>& p, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                   std::uint32_t ssrc) {
  p.assign(12 + kPaddingBytes, 0);
  write_header(p, false, pt, seq, ts, ssrc);
  p[0] |= 0x20;
  p.back() = kPaddingBytes;
}

void sender_loop(FrameQueue& queue, const RtpWrite& write, RtpSenderShared& shared, PacketiserParams params,
                 const std::string& conn_id, molvex_platform::webrtc::rtp::Pacer* pacer, const RateClock& now_us,
                 std::stop_token stop) {
  H264Payloader payloader;
  std::uint16_t seq = params.first_sequence;
  SendDelay delay;
  std::vector<std::uint8_t> packet;  // one buffer for every packet: no allocation per packet once grown
  std::optional<std::uint32_t> last_ts;
  while (!stop.stop_requested()) {
    const bool probing = pacer && pacer->probing() && last_ts && !shared.halted.load();
    if (pacer) queue.set_room_bytes(std::size_t(double(pacer->rate()) / 8.0 * kBacklogSeconds));
    auto frame = queue.pop(probing ? kProbePoll : std::chrono::milliseconds(100));
    if (!frame) {
      if (queue.closed()) return;
      // Padding only while no frame waits and the pacer lets it go: it never delays a frame by more
      // than a packet, and never goes past the pacing rate.
      for (int i = 0; probing && i < kPaddingBurst && pacer->padding_due(now_us()); ++i) {
        write_padding(packet, params.payload_type, seq, *last_ts, params.ssrc);
        std::optional<std::string> error;
        {
          std::lock_guard lock(shared.write_mutex);
          error = shared.halted.load() ? std::optional<std::string>("halted") : write(packet);
        }
        if (error) break;
        ++seq;
      }
      continue;
    }
    // Frames encoded before the connection connected are never sent, nor any after the halt.
    if (!shared.sendable(*frame)) {
      queue.sent();
      continue;
    }
    auto payloads = payloader.payload(frame->bytes, kRtpPayloadLimit);
    const std::uint32_t ts = rtp_timestamp(params, frame->captured_at);
    last_ts = ts;
    bool written = true;
    std::chrono::microseconds paced{0};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      packet.resize(12 + payloads[i].size());
      write_header(packet, i + 1 == payloads.size(), params.payload_type, seq++, ts, params.ssrc);
      std::copy(payloads[i].begin(), payloads[i].end(), packet.begin() + 12);
      // The packet goes once what left before it is paid for; the track charges it when it leaves.
      // Waits under a millisecond are not slept: the debt they leave is waited for a packet later.
      const auto wait = std::chrono::microseconds(pacer ? pacer->media_wait_us(now_us()) : 0);
      if (wait >= std::chrono::milliseconds(1)) {
        std::this_thread::sleep_for(wait);
        paced += wait;
      }
      std::optional<std::string> error;
      {
        std::lock_guard lock(shared.write_mutex);
        error = shared.halted.load() ? std::optional<std::string>("halted") : write(packet);
      }
      if (error) {
        molvex_core::log::debug(kRtpSenderLog, "[host] 写 RTP 失败 {}", *error);
        written = false;
        break;
      }
    }
    queue.sent();
    // Every frame's size, for the benches that measure what the host sends (trace level only).
    if (written) molvex_core::log::trace(kRtpSenderLog, "[host] 已发送帧 {} 字节", frame->bytes.size());
    if (written && frame->encoded_at != molvex_media::MonoTime{}) {
      const auto sent = molvex_media::MonoTime::clock::now();
      delay.add(frame->captured_at, frame->encoded_at, sent, frame->key,
                std::chrono::duration<double, std::milli>(paced).count());
      if (auto d = delay.take_due(sent)) {
        molvex_core::log::debug(kRtpSenderLog,
                                "[host] 发送时延 抓屏→编码 中位 {:.1f}ms p95 {:.1f}ms，"
                                "编码→发出 中位 {:.1f}ms p95 {:.1f}ms 最长 {:.1f}ms（{} 帧，关键帧 {}，限速最长等 {:.1f}ms）",
                                d->encode_median_ms, d->encode_p95_ms, d->send_median_ms, d->send_p95_ms,
                                d->send_max_ms, d->frames, d->key_frames, d->paced_max_ms);
      }
    }
    if (shared.frames_sent.fetch_add(1) == 0) {
      molvex_core::log::info(kRtpSenderLog, "[host] 开始发送画面 {}x{} {}", frame->width, frame->height, conn_id);
      molvex_core::log::debug(kRtpSenderLog, "[host] 首帧 {} 字节 {} 包，编码完到发完 {:.0f}ms", frame->bytes.size(),
                              payloads.size(),
                              std::chrono::duration<double, std::milli>(molvex_media::MonoTime::clock::now() -
                                                                        frame->encoded_at).count());
    }
  }
}

}  // namespace

RtpSender::RtpSender(std::shared_ptr<FrameQueue> queue, RtpWrite write, std::shared_ptr<RtpSenderShared> shared,
                     PacketiserParams params, std::string conn_id,
                     std::shared_ptr<molvex_platform::webrtc::rtp::Pacer> pacer, RateClock clock)
    : queue_(queue) {
  thread_ = molvex_core::NamedThread(
      "molvex-rtp", [queue = std::move(queue), write = std::move(write), shared = std::move(shared), params,
                     conn_id = std::move(conn_id), pacer = std::move(pacer),
                     clock = clock ? std::move(clock) : RateClock(budget_now_us)](std::stop_token stop) {
        molvex_core::raise_thread_priority(molvex_core::kMediaThreadNice);
        molvex_core::request_thread_slice(molvex_core::kShortWorkSlice);
        sender_loop(*queue, write, *shared, params, conn_id, pacer.get(), clock, stop);
      });
}

RtpSender::~RtpSender() {
  queue_->close();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace molvex_host
