// The video path's rules as tables: the H.264 payloader, RTP timestamps, pacing numbers and the
// key-frame rules of the encoder thread.
#include "host/video/h264_payloader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/base/thread_priority.hpp"
#include "host/video/encoder_control.hpp"
#include "host/video/rtp_sender.hpp"
#include "host/video/video_pipeline.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(H264Payloader, StartCodesOfThreeAndFourBytesDelimitTheSameUnits) {
  Bytes au{0, 0, 0, 1, 0x09, 0xF0,            // access-unit delimiter: dropped
           0, 0, 1, 0x41, 0xAA, 0, 0,          // slice; trailing zeros belong to the next start code
           0, 0, 0, 1, 0x41, 0xBB, 0xCC,       // another slice
           0, 0, 1, 0x0C, 0xFF, 0xFF};         // filler: dropped
  auto nals = split_annexb(au);
  ASSERT_EQ(nals.size(), 4u);
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x41, 0xAA}));
  H264Payloader p;
  auto out = p.payload(au, kRtpPayloadLimit);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Bytes{0x41, 0xAA}));
  EXPECT_EQ(out[1], (Bytes{0x41, 0xBB, 0xCC}));
  EXPECT_TRUE(p.payload({}, kRtpPayloadLimit).empty());
  // No start code at all: the buffer is one unit.
  EXPECT_EQ(p.payload(Bytes{0x41, 1, 2}, kRtpPayloadLimit).size(), 1u);
}

TEST(H264Payloader, SpsAndPpsTravelAsOneStapAAheadOfTheNextUnit) {
  Bytes au{0, 0, 0, 1, 0x67, 0x42, 0xE0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  H264Payloader p;
  auto out = p.payload(au, kRtpPayloadLimit);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Bytes{0x78, 0, 3, 0x67, 0x42, 0xE0, 0, 2, 0x68, 0xCE}));  // NRI 3, type 24
  EXPECT_EQ(out[1], (Bytes{0x65, 0x88, 0x84}));
  // SPS alone is kept until the PPS and a following unit come, even in a later access unit.
  H264Payloader q;
  EXPECT_TRUE(q.payload(Bytes{0, 0, 1, 0x67, 0x42}, kRtpPayloadLimit).empty());
  auto later = q.payload(Bytes{0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x01}, kRtpPayloadLimit);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0][0] & 0x1F, 24);
}

TEST(H264Payloader, LargeUnitsSplitIntoFuAWithStartAndEndFlags) {
  Bytes nal(3000);
  nal[0] = 0x65;  // NRI 3, IDR
  for (std::size_t i = 1; i < nal.size(); ++i) nal[i] = static_cast<std::uint8_t>(i);
  Bytes au{0, 0, 0, 1};
  au.insert(au.end(), nal.begin(), nal.end());
  H264Payloader p;
  auto out = p.payload(au, kRtpPayloadLimit);
  ASSERT_EQ(out.size(), 3u);  // 2999 body bytes in pieces of 1186
  Bytes body;
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_LE(out[i].size(), kRtpPayloadLimit);
    EXPECT_EQ(out[i][0], 0x7C);  // F 0, NRI 3, type 28
    EXPECT_EQ(out[i][1] & 0x1F, 5);
    EXPECT_EQ((out[i][1] & 0x80) != 0, i == 0);
    EXPECT_EQ((out[i][1] & 0x40) != 0, i + 1 == out.size());
    body.insert(body.end(), out[i].begin() + 2, out[i].end());
  }
  EXPECT_EQ(body, Bytes(nal.begin() + 1, nal.end()));
  // Exactly the limit is still a single-NAL packet.
  Bytes fits(kRtpPayloadLimit, 0x11);
  fits[0] = 0x41;
  Bytes au2{0, 0, 1};
  au2.insert(au2.end(), fits.begin(), fits.end());
  EXPECT_EQ(p.payload(au2, kRtpPayloadLimit).size(), 1u);
}

TEST(RtpSender, TimestampsFollowTheCaptureClockAt90kHzAndWrap) {
  PacketiserParams params;
  params.start = molvex_media::MonoTime(10s);
  struct Case {
    std::uint32_t base;
    molvex_media::MonoTime captured;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {1000, molvex_media::MonoTime(10s), 1000},
      {1000, molvex_media::MonoTime(10s) + 1s, 91000},
      {1000, molvex_media::MonoTime(10s) + 11us, 1000},  // floor(11 * 9 / 100) = 0
      {1000, molvex_media::MonoTime(10s) + 12us, 1001},
      {1000, molvex_media::MonoTime(9s), 1000},           // earlier than the start: 0
      {0xFFFFFFF0u, molvex_media::MonoTime(10s) + 1ms, 74},  // wraps modulo 2^32
  };
  for (const auto& c : cases) {
    params.timestamp_base = c.base;
    EXPECT_EQ(rtp_timestamp(params, c.captured), c.expected);
  }
}

// The sender wakes for each frame's packets: it writes them on a thread at the media priority with
// the short slice, so a frame is not held behind the encoder's slice on a shared core.
TEST(RtpSender, WritesOnAThreadWithTheShortSlice) {
  if (!molvex_core::thread_slice()) GTEST_SKIP() << "the kernel has no slice of a thread's own";
  auto queue = std::make_shared<FrameQueue>();
  auto mark = std::make_shared<ConnectionMark>();
  auto shared = std::make_shared<RtpSenderShared>(mark);
  const auto start = molvex_media::MonoTime::clock::now();
  mark->set(start);
  PacketiserParams params;
  params.start = start;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::chrono::microseconds> slice;
  int nice = 100;
  bool written = false;
  RtpSender sender(
      queue,
      [&](std::span<const std::uint8_t>) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (!written) {
          slice = molvex_core::thread_slice();
          nice = molvex_core::thread_nice();
        }
        written = true;
        cv.notify_all();
        return std::nullopt;
      },
      shared, params, "c");
  molvex_media::EncodedFrame frame{{0, 0, 0, 1, 0x65, 0x88, 0x84}, start, 64, 48, true};
  frame.encoded_at = molvex_media::MonoTime::clock::now();
  ASSERT_TRUE(queue->try_push(std::move(frame)));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return written; }));
  EXPECT_EQ(slice, molvex_core::kShortWorkSlice);
  EXPECT_LE(nice, molvex_core::thread_nice());
}

// The sender's pacing with the layer's additions: every fifth media packet is followed by two
// repair packets (as FlexFEC (5, 2) sends them) and the wire is paid from one budget. A 60 kB frame
// then never leaves faster than the rate, in any window, whatever the machine's speed (a slow one
// only sends later).
TEST(RtpSender, AFrameAndItsRepairPacketsNeverLeaveFasterThanTheRate) {
  namespace rtp = molvex_platform::webrtc::rtp;
  auto queue = std::make_shared<FrameQueue>();
  auto mark = std::make_shared<ConnectionMark>();
  auto shared = std::make_shared<RtpSenderShared>(mark);
  auto budget = std::make_shared<rtp::Pacer>();
  const std::uint32_t rate = 2'000'000;
  budget->set_rate(rate);
  const auto start = molvex_media::MonoTime::clock::now();
  mark->set(start);
  PacketiserParams params;
  params.start = start;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, std::size_t>> wire;  // (us, bytes)
  int media = 0;
  RtpSender sender(
      queue,
      [&](std::span<const std::uint8_t> packet) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        const auto now = budget_now_us();
        const std::size_t bytes = rtp::wire_bytes(packet.size());
        budget->charge(bytes, rtp::SentKind::media, now);
        wire.emplace_back(now, bytes);
        if (++media % 5 == 0) {
          for (int i = 0; i < 2; ++i) {
            budget->charge(bytes, rtp::SentKind::repair, now);
            wire.emplace_back(now, bytes);
          }
        }
        cv.notify_all();
        return std::nullopt;
      },
      shared, params, "c", budget);
  std::vector<std::uint8_t> access_unit{0, 0, 0, 1, 0x65};
  access_unit.resize(60'000, 0x5a);
  molvex_media::EncodedFrame frame{std::move(access_unit), start, 64, 48, true};
  frame.encoded_at = molvex_media::MonoTime::clock::now();
  ASSERT_TRUE(queue->try_push(std::move(frame)));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return media >= 51; }));
  // In any 50 ms: the rate's bytes, plus the bucket's burst and a packet with its two repairs.
  const double per_second = rate / 8.0;
  const double allowance = std::max(per_second * rtp::SendBudget::kBurstSeconds, rtp::SendBudget::kMinBurstBytes) +
                           3 * 1300.0 + per_second * 0.001;  // waits under a millisecond are not slept
  std::size_t busiest = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    std::size_t sum = 0;
    for (std::size_t k = i; k < wire.size() && wire[k].first - wire[i].first < 50'000; ++k) sum += wire[k].second;
    busiest = std::max(busiest, sum);
  }
  EXPECT_LE(double(busiest), per_second * 0.05 + allowance);
  // The whole frame with its repair took at least its time at the rate.
  std::size_t total = 0;
  for (const auto& w : wire) total += w.second;
  EXPECT_GE(double(wire.back().first - wire.front().first), (double(total) - allowance) / per_second * 1e6);
}

// Probing: between frames the sender pads with padding-only packets (P set, no payload, the last
// frame's timestamp, the stream's next numbers) up to the pacing rate, never past it, and stops
// when asked to.
TEST(RtpSender, PadsBetweenFramesUpToThePacingRateWhileProbing) {
  namespace rtp = molvex_platform::webrtc::rtp;
  auto queue = std::make_shared<FrameQueue>();
  auto mark = std::make_shared<ConnectionMark>();
  auto shared = std::make_shared<RtpSenderShared>(mark);
  auto budget = std::make_shared<rtp::Pacer>();
  const std::uint32_t rate = 1'000'000;
  budget->set_rate(rate);
  const auto start = molvex_media::MonoTime::clock::now();
  mark->set(start);
  PacketiserParams params;
  params.start = start;
  params.first_sequence = 65530;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::int64_t> at;
  RtpSender sender(
      queue,
      [&](std::span<const std::uint8_t> packet) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        const auto now = budget_now_us();
        budget->charge(rtp::wire_bytes(packet.size()), rtp::SentKind::media, now);
        packets.emplace_back(packet.begin(), packet.end());
        at.push_back(now);
        cv.notify_all();
        return std::nullopt;
      },
      shared, params, "c", budget);
  // Nothing pads before the first frame (no timestamp to give it) or without the request.
  budget->set_probe(true);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(packets.empty());
  }
  molvex_media::EncodedFrame frame{{0, 0, 0, 1, 0x65, 0x88, 0x84}, start, 64, 48, true};
  frame.encoded_at = molvex_media::MonoTime::clock::now();
  ASSERT_TRUE(queue->try_push(std::move(frame)));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return packets.size() >= 40; }));
  budget->set_probe(false);
  const auto media = packets.front();
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_EQ(p.size(), 12u + 255u);
    EXPECT_EQ(p[0], 0xA0);           // version 2, padding, no extension
    EXPECT_EQ(p[1] & 0x7F, 102);     // not marked
    EXPECT_EQ(p.back(), 255);
    EXPECT_EQ(std::uint16_t(p[2] << 8 | p[3]), std::uint16_t(65530 + i));  // across the wrap
    EXPECT_TRUE(std::equal(p.begin() + 4, p.begin() + 12, media.begin() + 4));  // timestamp, SSRC
  }
  // Never past the rate: the bucket's small burst and a packet beyond it at most.
  std::size_t total = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) total += rtp::wire_bytes(packets[i].size());
  const double seconds = double(at.back() - at[1]) / 1e6;
  EXPECT_LE(double(total), rate / 8.0 * seconds + rtp::SendBudget::kMinBurstBytes + 2 * 300.0 + rate / 8.0 * 0.002);
  lock.unlock();
  std::this_thread::sleep_for(100ms);
  lock.lock();
  const auto stopped_at = packets.size();
  lock.unlock();
  std::this_thread::sleep_for(200ms);
  lock.lock();
  EXPECT_EQ(packets.size(), stopped_at);
}

TEST(EncoderControl, KeyframeDueTable) {
  EncoderControl c;
  c.bitrate = 1000000;
  const molvex_media::MonoTime k(100s);
  struct Case {
    const char* name;
    std::optional<molvex_media::MonoTime> last;
    molvex_media::MonoTime now;
    bool forced, requested;
    std::uint64_t last_bytes;
    std::uint32_t bitrate;
    bool due;
  };
  const Case cases[] = {
      {"no key frame yet, nothing asked", std::nullopt, k, false, false, 0, 1000000, false},
      {"no key frame yet, requested", std::nullopt, k, false, true, 0, 1000000, true},
      {"forced but within 500 ms", k, k + 499ms, true, false, 0, 1000000, false},
      {"forced after 500 ms", k, k + 500ms, true, false, 0, 1000000, true},
      {"nothing asked", k, k + 10s, false, false, 0, 1000000, false},
      {"requested: gap of 2.4 s not yet over", k, k + 2399ms, false, true, 300000, 1000000, false},
      {"requested: gap of 2.4 s over", k, k + 2400ms, false, true, 300000, 1000000, true},
      {"requested: gap capped at 3 s", k, k + 3s, false, true, 300000, 100000, true},
      {"requested: gap capped at 3 s, not yet", k, k + 2999ms, false, true, 300000, 100000, false},
      {"requested: small key frame, 500 ms floor", k, k + 500ms, false, true, 1000, 1000000, true},
      {"requested: zero bitrate counts as 1", k, k + 3s, false, true, 1000, 0, true},
  };
  for (const auto& t : cases) {
    c.force_keyframe = t.forced;
    c.keyframe_requested = t.requested;
    c.last_keyframe_bytes = t.last_bytes;
    c.bitrate = t.bitrate;
    EXPECT_EQ(keyframe_due(c, t.last, t.now), t.due) << t.name;
  }
}

// The encoder thread encodes only while fewer than four frames wait; one encode may give two, so
// the queue takes a fifth. A frame beyond that (an encoder giving more than it may) is dropped and
// the stream restarts from a key frame.
TEST(EncoderControl, AFrameBeyondTheQueuesLimitIsDroppedAndForcesAKeyFrame) {
  EncoderControl c;
  FrameQueue q;
  for (std::size_t i = 0; i < FrameQueue::kLimit; ++i) {
    EXPECT_EQ(q.has_room(), i < FrameQueue::kCapacity) << i;
    encoded_frame_sink(c, q, molvex_media::EncodedFrame{{1, 2, 3}, {}, 2, 2, i == 0});
  }
  EXPECT_FALSE(c.force_keyframe.load());
  EXPECT_EQ(c.keyframes.load(), 1u);
  EXPECT_EQ(c.last_keyframe_bytes.load(), 3u);
  encoded_frame_sink(c, q, molvex_media::EncodedFrame{{1}, {}, 2, 2, false});
  EXPECT_TRUE(c.force_keyframe.load());
  int n = 0;
  while (q.pop(1ms)) ++n;
  EXPECT_EQ(n, int(FrameQueue::kLimit));
}

// The encoder thread waiting for room is told when a pop gives it back, once, not at every pop.
TEST(FrameQueue, TellsWhenAPopGivesRoomBackToAFullQueue) {
  FrameQueue q;
  int told = 0;
  q.on_room([&] { ++told; });
  for (std::size_t i = 0; i < FrameQueue::kLimit; ++i) ASSERT_TRUE(q.try_push(molvex_media::EncodedFrame{{1}, {}, 2, 2, false}));
  EXPECT_FALSE(q.has_room());
  ASSERT_TRUE(q.pop(0ms));  // five to four: still no room
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(q.has_room());
  ASSERT_TRUE(q.pop(0ms));  // four to three
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(q.has_room());
  while (q.pop(0ms)) {
  }
  EXPECT_EQ(told, 1);
  q.close();  // a closed queue takes nothing: whoever waits goes on
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(q.has_room());
}

// On a slow link the encoder waits while what waits for the network (the frames queued and the one
// on its way) holds more than the sender's room: a large key frame at a low rate holds the next
// picture back until it has left, so that picture shows the screen as it is then, not as it was
// when the key frame began to leave. Told once the room is back.
TEST(FrameQueue, ABacklogBeyondTheSendersRoomHoldsTheEncoderBack) {
  FrameQueue q;
  int told = 0;
  q.on_room([&] { ++told; });
  q.set_room_bytes(10'000);  // 50 ms at 1.6 Mbit/s
  EXPECT_TRUE(q.has_room());
  ASSERT_TRUE(q.try_push(molvex_media::EncodedFrame{std::vector<std::uint8_t>(30'000), {}, 2, 2, true}));
  EXPECT_FALSE(q.has_room());  // a key frame waits: 150 ms of sending
  ASSERT_TRUE(q.pop(0ms));
  EXPECT_FALSE(q.has_room());  // on its way
  EXPECT_EQ(told, 0);
  q.sent();
  EXPECT_TRUE(q.has_room());
  EXPECT_EQ(told, 1);
  // Small frames: several may wait, up to the room.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.try_push(molvex_media::EncodedFrame{std::vector<std::uint8_t>(3'000), {}, 2, 2, false}));
  EXPECT_TRUE(q.has_room());
  ASSERT_TRUE(q.try_push(molvex_media::EncodedFrame{std::vector<std::uint8_t>(3'000), {}, 2, 2, false}));
  EXPECT_FALSE(q.has_room());
  q.set_room_bytes(0);  // no limit but the count
  EXPECT_FALSE(q.has_room());
  ASSERT_TRUE(q.pop(0ms));
  EXPECT_TRUE(q.has_room());
}

// One connection mark, written once on connecting and read by the encoder thread and the sender.
// A frame the encoder finishes after the viewer connected but began before the thread took the
// connection up, or one encoded before it and still waiting for the sender, holds a picture from
// while the connection was being made. The key frame encoded once the thread took it up is sent
// however soon it reaches the sender: the sender knew of the connection before the thread could.
TEST(EncoderControl, OneConnectionMarkTellsTheEncoderAndTheSenderWhatCameBeforeTheConnection) {
  EncoderControl c;
  FrameQueue q;
  const RtpSenderShared shared(c.connection);
  const molvex_media::MonoTime at = c.request_connect_keyframe();
  encoded_frame_sink(c, q, molvex_media::EncodedFrame{{1, 2, 3}, {}, 2, 2, true});
  EXPECT_FALSE(q.pop(0ms)) << "finished after connecting, begun before the encoder took the connection up";
  EXPECT_EQ(c.take_connection(), at);
  EXPECT_EQ(c.take_connection(), std::nullopt) << "taken up once";
  encoded_frame_sink(c, q, molvex_media::EncodedFrame{{4, 5, 6}, {}, 2, 2, true});
  auto fresh = q.pop(0ms);
  ASSERT_TRUE(fresh);
  EXPECT_GE(fresh->encoded_at, at);
  EXPECT_TRUE(shared.sendable(*fresh)) << "the key frame encoded right after connecting was dropped";

  // Connected again at the same instant (a clock a test holds still): a connection to take up.
  c.request_connect_keyframe(at);
  encoded_frame_sink(c, q, molvex_media::EncodedFrame{{7, 8, 9}, {}, 2, 2, true});
  EXPECT_FALSE(q.pop(0ms)) << "begun before the encoder took the second connection up";
  EXPECT_EQ(c.take_connection(), at);

  struct Case {
    const char* name;
    bool connected;
    std::chrono::milliseconds encoded;  // relative to the connection
    bool sent;
  };
  const Case cases[] = {
      {"before connecting", false, 5ms, false},
      {"encoded before the connection, sent after it", true, -1ms, false},
      {"encoded at the connection", true, 0ms, true},
      {"encoded after it", true, 30ms, true},
  };
  for (const Case& t : cases) {
    EncoderControl control;
    const RtpSenderShared sender(control.connection);
    if (t.connected) control.request_connect_keyframe(at);
    molvex_media::EncodedFrame frame{{1}, {}, 2, 2, true};
    frame.encoded_at = at + t.encoded;
    EXPECT_EQ(sender.sendable(frame), t.sent) << t.name;
  }
}

// A viewer sending key-frame requests faster than the session takes them (while it awaits a
// capture reopen, say) leaves one request waiting in the session's queue, not one per request.
TEST(KeyframeRequestReader, AtMostOneRequestWaitsInTheSessionsQueue) {
  VideoPipeline pipeline;
  auto queue = std::make_shared<LoopQueue>();
  auto track = std::make_shared<rtc::LocalVideoTrack>(std::weak_ptr<rtc::PeerConnectionImpl>{}, 1234);
  start_keyframe_request_reader(pipeline, track, SessionEventSender(queue));
  namespace rtp = molvex_platform::webrtc::rtp;
  auto push_plis = [&](int n) {
    for (int i = 0; i < n;) {
      if (track->rtcp_queue().push(rtp::RtcpBatch{rtp::Pli{1, 1234}})) {
        ++i;
      } else {
        std::this_thread::sleep_for(1ms);  // the reader drains the track's bounded queue
      }
    }
  };
  auto wait_for_size = [&](std::size_t n) {
    for (int i = 0; i < 500 && queue->size() < n; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);  // time for any further posts to show
    return queue->size();
  };
  push_plis(5000);
  EXPECT_EQ(wait_for_size(1), 1u);
  // The session takes it: the next request is posted again.
  auto taken = queue->try_pop();
  ASSERT_TRUE(taken && std::holds_alternative<SessionEvent>(*taken));
  EXPECT_TRUE(std::holds_alternative<KeyframeRequest>(std::get<SessionEvent>(*taken)));
  pipeline.keyframe_request_queued->store(false);
  push_plis(5000);
  EXPECT_EQ(wait_for_size(1), 1u);
  track->rtcp_queue().end();
  pipeline.release();
}

}  // namespace
}  // namespace molvex_host
