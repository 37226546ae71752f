#include "platform/webrtc/rtp/flexfec_header.hpp"

#include <set>

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/flexfec_decoder.hpp"
#include "platform/webrtc/rtp/flexfec_encoder.hpp"
#include "platform/webrtc/rtp/send_pipeline.hpp"
#include "tests/platform/webrtc/rtp/bytes.hpp"

namespace rtp = molvex_platform::webrtc::rtp;
using molvex_test::bytes;

namespace {

constexpr uint32_t kMedia = 0x11223344, kFec = 0x55667788;

TEST(FlexfecHeader, GoldenLayoutsForTheThreeMaskSizes) {
  struct Case {
    const char* why;
    std::vector<uint16_t> offsets;
    rtp::Bytes mask;  // bytes from offset 18
  };
  const Case cases[] = {
      {"15-bit mask, k set", {0, 2}, bytes({0xD0, 0x00})},
      {"46-bit mask, second k set", {0, 15, 45}, bytes({0x40, 0x00, 0xC0, 0x00, 0x00, 0x01})},
      {"109-bit mask, third k set", {46, 47, 108},
       bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0, 0, 0, 0, 0, 0, 0x01})},
  };
  for (const auto& c : cases) {
    rtp::FlexfecHeader h{0x10, 0x66, 0x0102, 0xAABBCCDD, kMedia, 100, c.offsets};
    auto wire = rtp::write_flexfec_header(h);
    ASSERT_TRUE(wire) << c.why;
    auto expected = bytes({0x10, 0x66, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 100});
    expected.insert(expected.end(), c.mask.begin(), c.mask.end());
    EXPECT_EQ(*wire, expected) << c.why;
    auto back = rtp::parse_flexfec_header(*wire);
    ASSERT_TRUE(back) << c.why;
    EXPECT_EQ(back->second, expected.size()) << c.why;
    EXPECT_EQ(back->first.offsets, c.offsets) << c.why;
    EXPECT_EQ(back->first.length_recovery, 0x0102) << c.why;
  }
  rtp::FlexfecHeader too_far{0, 0, 0, 0, kMedia, 0, {109}};
  EXPECT_FALSE(rtp::write_flexfec_header(too_far));
}

TEST(FlexfecHeader, RefusesWhatLibwebrtcWouldNotWrite) {
  const auto good = *rtp::write_flexfec_header({0, 0, 0, 0, kMedia, 7, {0}});
  auto with = [&](size_t at, int value) {
    auto out = good;
    out[at] = std::byte(uint8_t(value));
    return out;
  };
  struct Case {
    const char* why;
    rtp::Bytes wire;
  };
  const Case cases[] = {
      {"R bit (retransmission)", with(0, 0x80)},
      {"F bit (fixed mask)", with(0, 0x40)},
      {"two SSRCs", with(8, 2)},
      {"empty mask", with(18, 0x80)},
      {"46-bit mask cut short", with(18, 0x40)},
      {"third mask part without its k bit", [] {
         auto out = *rtp::write_flexfec_header({0, 0, 0, 0, kMedia, 7, {0, 50}});
         out[24] = std::byte{0x00};
         return out;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(rtp::parse_flexfec_header(c.wire)) << c.why;
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(rtp::parse_flexfec_header(rtp::ByteView(good).first(n))) << n;
}

rtp::RtpPacket media(uint16_t seq) {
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
    auto p = media(s);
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
    rtp::FlexfecDecoder decoder(kMedia, kFec);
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
  rtp::FlexfecDecoder decoder(kMedia, kFec);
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
  EXPECT_EQ(rtp::parse_flexfec_header(repair->payload)->first.offsets, (std::vector<uint16_t>{0}));

  // A resend (an older number) is not protected again; a jump past the mask closes the group.
  rtp::FlexfecEncoderStage jumpy(kMedia, kFec, 118, {5, 1}, 1);
  std::vector<rtp::RtpPacket> repairs;
  auto feed = [&](uint16_t seq) {
    auto p = media(seq);
    jumpy.on_rtp(p, [&](rtp::RtpPacket& r) { repairs.push_back(r); });
  };
  feed(1);
  feed(2);
  feed(1);
  feed(200);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(rtp::parse_flexfec_header(repairs[0].payload)->first.offsets, (std::vector<uint16_t>{0, 1}));
}

TEST(Flexfec, DecoderIgnoresOtherStreamsAndBadRepairs) {
  rtp::FlexfecDecoder decoder(kMedia, kFec);
  rtp::RtpPacket other = media(1);
  other.ssrc = 999;
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(other)).empty());
  rtp::RtpPacket bad;
  bad.ssrc = kFec;
  bad.payload = bytes({1, 2, 3});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(bad)).empty());
  // A repair for another media SSRC.
  bad.payload = *rtp::write_flexfec_header({0, 0, 0, 0, 12345, 1, {0}});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(bad)).empty());
  // A repair whose payload is shorter than a packet it claims to cover: nothing rebuilt.
  rtp::RtpPacket lie;
  lie.ssrc = kFec;
  lie.payload = *rtp::write_flexfec_header({0, 0, 0, 0, kMedia, 1, {0, 1}});
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(lie)).empty());
  EXPECT_TRUE(decoder.on_packet(*rtp::serialize_rtp(media(1))).empty());
  EXPECT_EQ(decoder.recovered(), 0u);
}

TEST(Flexfec, ThroughTheSendPipelineRepairPacketsAreStampedAndRecoverStampedMedia) {
  rtp::ManualClock clock;
  std::vector<rtp::Bytes> wire;
  rtp::StreamInfo info{kMedia, kFec, 102, 118, 90000, true, uint8_t{4}, uint8_t{1}, "0", "c"};
  info.fec_params = {4, 1};  // the pipeline builds the encoder itself once FEC is agreed
  auto pipeline =
      rtp::build_send_pipeline(info, clock, [&](const rtp::RtpPacket& p) { wire.push_back(*rtp::serialize_rtp(p)); });
  for (uint16_t s = 1; s <= 4; ++s) {
    auto p = media(s);
    p.extensions.clear();
    pipeline->send(p);
  }
  ASSERT_EQ(wire.size(), 5u);
  auto repair = rtp::parse_rtp(wire[4]);
  EXPECT_EQ(repair->ssrc, kFec);
  ASSERT_TRUE(repair->extension(4));

  rtp::FlexfecDecoder decoder(kMedia, kFec);
  std::vector<rtp::RtpPacket> got;
  for (size_t i : {0, 1, 3, 4})
    for (auto& p : decoder.on_packet(wire[i])) got.push_back(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rtp::serialize_rtp(got[0]), wire[2]);  // with the transport-wide number it was sent with
}

}  // namespace
