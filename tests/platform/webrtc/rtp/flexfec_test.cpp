#include "platform/webrtc/rtp/flexfec_encoder.hpp"

#include <set>

#include <gtest/gtest.h>

#include "platform/webrtc/fec/flexfec_decoder.hpp"
#include "platform/webrtc/fec/rtp_view.hpp"
#include "platform/webrtc/rtp/send_pipeline.hpp"
#include "tests/platform/webrtc/rtp/bytes.hpp"

namespace webrtc = molvex_platform::webrtc;
namespace rtp = molvex_platform::webrtc::rtp;
using molvex_test::bytes;

namespace {

constexpr uint32_t kMedia = 0x11223344, kFec = 0x55667788;

// The decoder as media_session makes it, giving parsed packets. `rewritten`: the transport-wide
// extension ID, zeroed before the XOR.
struct Decoder {
  explicit Decoder(std::vector<uint8_t> rewritten = {}) : fec(webrtc::FlexfecStream{118, kFec, kMedia, rewritten}) {}
  webrtc::FlexfecDecoder fec;
  std::vector<rtp::RtpPacket> on_packet(const rtp::Bytes& wire) {
    std::vector<rtp::RtpPacket> out;
    for (const auto& bytes : fec.receive(wire)) out.push_back(*rtp::parse_rtp(bytes));
    return out;
  }
};

rtp::Bytes repair_header(uint32_t protected_ssrc, std::vector<uint16_t> offsets) {
  webrtc::FlexfecHeader h;
  h.protected_ssrc = protected_ssrc;
  h.sequence_base = 1;
  h.offsets = std::move(offsets);
  rtp::Bytes out(webrtc::flexfec_header_bytes(h.offsets));
  webrtc::write_flexfec_header(h, out);
  return out;
}

std::vector<uint16_t> offsets_of(const rtp::RtpPacket& repair) { return webrtc::parse_flexfec_header(repair.payload)->offsets; }

rtp::RtpPacket media_packet(uint16_t seq) {
  rtp::RtpPacket p;
  p.ssrc = kMedia;
  p.payload_type = 102;
  p.sequence_number = seq;
  p.timestamp = 90000u * seq;
  p.marker = seq % 3 == 0;
  p.payload.assign(50 + seq % 7 * 100, std::byte(uint8_t(seq)));  // different lengths
  if (seq % 2) p.set_extension(4, {std::byte(seq >> 8), std::byte(seq & 0xff)});
  if (seq % 5 == 1) p.padding_size = 4;
  return p;
}

struct Sent {
  std::vector<rtp::Bytes> media, repair;
};

Sent send_group(uint16_t first, size_t count, rtp::FlexfecEncoderStage& stage) {
  Sent out;
  for (uint16_t s = first; s != uint16_t(first + count); ++s) {
    auto p = media_packet(s);
    out.media.push_back(*rtp::serialize_rtp(p));
    stage.on_rtp(p, [&](rtp::RtpPacket& r) { out.repair.push_back(*rtp::serialize_rtp(r)); });
  }
  return out;
}

TEST(Flexfec, RecoversOneLossPerInterleavedClass) {
  struct Case {
    const char* why;
    std::set<size_t> lost;  // indexes in the group of 5 (repair 0 covers 0, 2, 4; repair 1 covers 1, 3)
    std::set<size_t> recovered;
  };
  const Case cases[] = {
      {"one loss", {2}, {2}},
      {"a burst of two", {3, 4}, {3, 4}},
      {"two in the same class", {0, 2}, {}},
      {"three", {0, 1, 2}, {1}},
      {"the last packet", {4}, {4}},
  };
  for (const auto& c : cases) {
    rtp::FlexfecEncoderStage stage(kMedia, kFec, 118, {5, 2}, 700);
    auto sent = send_group(65533, 5, stage);  // across the sequence wrap
    ASSERT_EQ(sent.repair.size(), 2u);
    Decoder decoder;
    std::set<size_t> got;
    auto take = [&](const rtp::Bytes& packet) {
      for (auto& p : decoder.on_packet(packet)) {
        const size_t index = uint16_t(p.sequence_number - 65533);
        got.insert(index);
        EXPECT_EQ(rtp::serialize_rtp(p), sent.media[index]) << c.why << " index " << index;
      }
    };
    for (size_t i = 0; i < sent.media.size(); ++i)
      if (!c.lost.count(i)) take(sent.media[i]);
    for (const auto& r : sent.repair) take(r);
    EXPECT_EQ(got, c.recovered) << c.why;
  }

  // A repair that arrives before its group is used as soon as one packet is left to rebuild,
  // even one merely late; the reader sees it again when it arrives, as a duplicate.
  rtp::FlexfecEncoderStage stage(kMedia, kFec, 118, {5, 1}, 700);
  auto sent = send_group(100, 5, stage);
  Decoder decoder;
  EXPECT_TRUE(decoder.on_packet(sent.repair[0]).empty());
  for (size_t i : {0, 1, 3}) EXPECT_TRUE(decoder.on_packet(sent.media[i]).empty());
  auto early = decoder.on_packet(sent.media[4]);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(rtp::serialize_rtp(early[0]), sent.media[2]);
}

TEST(Flexfec, EncoderGroupsAndLimits) {
  rtp::FlexfecEncoderStage stage(kMedia, kFec, 118, {3, 9}, 1);  // M clamped to N
  auto sent = send_group(10, 6, stage);
  EXPECT_EQ(sent.repair.size(), 6u);
  auto repair = rtp::parse_rtp(sent.repair[0]);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->ssrc, kFec);
  EXPECT_EQ(repair->payload_type, 118);
  EXPECT_EQ(repair->sequence_number, 1);
  EXPECT_EQ(offsets_of(*repair), (std::vector<uint16_t>{0}));

  // A resend is not protected again; a jump past the mask closes the group.
  rtp::FlexfecEncoderStage jumpy(kMedia, kFec, 118, {5, 1}, 1);
  std::vector<rtp::RtpPacket> repairs;
  auto feed = [&](uint16_t seq, bool resend = false) {
    auto p = media_packet(seq);
    p.resend = resend;
    jumpy.on_rtp(p, [&](rtp::RtpPacket& r) { repairs.push_back(r); });
  };
  feed(1);
  feed(2);
  feed(1, true);
  feed(200);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(offsets_of(repairs[0]), (std::vector<uint16_t>{0, 1}));
}

TEST(Flexfec, DecoderIgnoresOtherStreamsAndBadRepairs) {
  Decoder decoder;
  rtp::RtpPacket other = media_packet(1);
  other.ssrc = 999;
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(other)).empty());
  rtp::RtpPacket bad;
  bad.ssrc = kFec;
  bad.payload_type = 118;
  bad.payload = bytes({1, 2, 3});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(bad)).empty());
  // A repair for another media SSRC.
  bad.payload = repair_header(12345, {0});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(bad)).empty());
  // A repair whose payload is shorter than a packet it claims to cover: nothing rebuilt.
  rtp::RtpPacket lie;
  lie.ssrc = kFec;
  lie.payload_type = 118;
  lie.payload = repair_header(kMedia, {0, 1});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(lie)).empty());
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(media_packet(1))).empty());
  EXPECT_EQ(decoder.fec.counters().recovered, 0u);
}

TEST(Flexfec, ThroughTheSendPipelineRepairPacketsAreStampedAndRecoverMediaWithTransportNumbersZeroed) {
  rtp::ManualClock clock;
  std::vector<rtp::Bytes> wire;
  rtp::StreamInfo info{kMedia, kFec, 102, 118, 90000, true, uint8_t{4}, uint8_t{1}, "0", "c"};
  info.fec_params = {4, 1};  // the pipeline builds the encoder itself once FEC is agreed
  auto pipeline =
      rtp::build_send_pipeline(info, clock, [&](const rtp::RtpPacket& p) { wire.push_back(*rtp::serialize_rtp(p)); });
  for (uint16_t s = 1; s <= 4; ++s) {
    auto p = media_packet(s);
    p.extensions.clear();
    pipeline->send(p);
  }
  ASSERT_EQ(wire.size(), 5u);
  auto repair = rtp::parse_rtp(wire[4]);
  EXPECT_EQ(repair->ssrc, kFec);
  ASSERT_TRUE(repair->extension(4));

  Decoder decoder({4});
  std::vector<rtp::RtpPacket> got;
  for (size_t i : {0, 1, 3, 4})
    for (auto& p : decoder.on_packet(wire[i])) got.push_back(p);
  ASSERT_EQ(got.size(), 1u);
    // Rebuilt with the transport-wide number zeroed, as libwebrtc rebuilds it: that number was
  // written after protection and differs per packet.
  const uint8_t twcc[] = {4};
  EXPECT_EQ(rtp::serialize_rtp(got[0]), webrtc::rtp_with_zeroed_extensions(wire[2], twcc));
}


TEST(Flexfec, ResendsThroughThePipelineAreNeverProtectedAgainWhateverTheirNumbers) {
  rtp::ManualClock clock;
  std::vector<rtp::RtpPacket> wire;
  rtp::StreamInfo info{kMedia, kFec, 102, 118, 90000, true, uint8_t{4}, uint8_t{1}, "0", "c"};
  info.fec_params = {5, 1};
  auto pipeline = rtp::build_send_pipeline(info, clock, [&](const rtp::RtpPacket& p) { wire.push_back(p); });
  // Groups whose numbering jumps forward: twice by less than half the range, so the first group's
  // numbers now read as newer than the last one sent, then by more, so the new group's read as older.
  for (uint16_t first : {1, 30000, 60000, 34468})
    for (uint16_t s = first; s != uint16_t(first + 5); ++s) pipeline->send(media_packet(s));
  ASSERT_EQ(wire.size(), 24u);  // every group protected
  wire.clear();
  pipeline->on_rtcp({rtp::GenericNack{9, kMedia, {1, 2, 60001, 3, 4, 5}}});
  std::vector<uint16_t> resent;
  for (const auto& p : wire) {
    EXPECT_EQ(p.ssrc, kMedia) << "a repair packet for a resend";
    resent.push_back(p.sequence_number);
  }
  EXPECT_EQ(resent, (std::vector<uint16_t>{1, 2, 60001, 3, 4, 5}));
}

// The sender turns its repair stream off, on and to other group sizes while it runs, and with
// frame groups closes each group at the end of a frame with its share of the repair packets, which
// still recover that frame's loss.
TEST(Flexfec, TheRepairStreamFollowsItsSwitchAndClosesAtEachFramesEnd) {
  auto fec_switch = std::make_shared<rtp::FecSwitch>();
  rtp::FlexfecEncoderStage stage(kMedia, kFec, 118, {5, 2}, 700, {}, fec_switch, true);
  std::vector<rtp::RtpPacket> repairs;
  std::vector<rtp::Bytes> media;
  auto send = [&](uint16_t seq, bool marker) {
    auto p = media_packet(seq);
    p.marker = marker;
    media.push_back(*rtp::serialize_rtp(p));
    stage.on_rtp(p, [&](rtp::RtpPacket& r) { repairs.push_back(r); });
  };
  // Unset: as built, (5, 2); a frame of three packets gets ceil(3 * 2 / 5) = 2 repairs at its end.
  send(1, false);
  send(2, false);
  send(3, true);
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(offsets_of(repairs[0]), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(offsets_of(repairs[1]), (std::vector<uint16_t>{1}));
  {
    Decoder decoder;
    std::vector<rtp::RtpPacket> got;
    for (size_t i : {0, 1})
      for (auto& p : decoder.on_packet(media[i])) got.push_back(p);
    for (const auto& r : repairs)
      for (auto& p : decoder.on_packet(*rtp::serialize_rtp(r))) got.push_back(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(rtp::serialize_rtp(got[0]), media[2]);
  }
  // Padding-only packets (a sender probing the path) are not protected.
  {
    auto pad = media_packet(3);
    pad.payload.clear();
    pad.padding_size = 255;
    pad.marker = true;
    stage.on_rtp(pad, [&](rtp::RtpPacket& r) { repairs.push_back(r); });
    EXPECT_EQ(repairs.size(), 2u);
  }
  // Off: nothing, however many packets.
  repairs.clear();
  fec_switch->set(std::nullopt);
  for (uint16_t s = 4; s < 30; ++s) send(s, s % 5 == 0);
  EXPECT_TRUE(repairs.empty());
  // (10, 1): one repair per ten packets; a frame of four gets one.
  fec_switch->set(webrtc::sdp::FecParams{10, 1});
  for (uint16_t s = 30; s < 40; ++s) send(s, false);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(offsets_of(repairs[0]).size(), 10u);
  for (uint16_t s = 40; s < 44; ++s) send(s, s == 43);
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(offsets_of(repairs[1]).size(), 4u);
  // The repair stream's own numbering went on across the changes.
  EXPECT_EQ(repairs[1].sequence_number, uint16_t(repairs[0].sequence_number + 1));
  EXPECT_EQ(repairs[0].sequence_number, 702);
}

// Resends are paid from the stream's budget: while it is deep in debt they wait for the receiver's
// next request, and once the debt is paid they go.
TEST(Flexfec, ResendsWaitForTheBudgetThatPaysEveryPacket) {
  rtp::ManualClock clock;
  std::vector<rtp::RtpPacket> wire;
  rtp::StreamInfo info{kMedia, 0, 102, 0, 90000, true, uint8_t{4}, uint8_t{1}, "0", "c"};
  auto budget = std::make_shared<rtp::Pacer>();
  budget->set_rate(1'000'000);
  rtp::SendPipelineControls controls;
  controls.pacer = budget;
  auto pipeline = rtp::build_send_pipeline(
      info, clock,
      [&](const rtp::RtpPacket& p) {
        wire.push_back(p);
        budget->charge(rtp::wire_bytes(rtp::serialize_rtp(p)->size()), p.resend ? rtp::SentKind::resend : rtp::SentKind::media,
                       clock.now_us());
      },
      nullptr, {}, controls);
  for (uint16_t s = 1; s <= 20; ++s) pipeline->send(media_packet(s));  // some 12 kB at once: deep in debt
  wire.clear();
  pipeline->on_rtcp({rtp::GenericNack{9, kMedia, {3, 4}}});
  EXPECT_TRUE(wire.empty());
  EXPECT_GT(budget->totals().resends_held, 0u);
  clock.advance_ms(200);  // paid
  pipeline->on_rtcp({rtp::GenericNack{9, kMedia, {3, 4}}});
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_TRUE(wire[0].resend);
  EXPECT_EQ(budget->totals().resend_packets, 2u);
}

}  // namespace
