#include "platform/webrtc/rtp/send_pipeline.hpp"

#include <gtest/gtest.h>

namespace rtp = molvex_platform::webrtc::rtp;

namespace {

constexpr uint32_t kSsrc = 0x1111, kFecSsrc = 0x2222;

rtp::RtpPacket media(uint16_t seq, uint32_t ts = 0, size_t payload = 100) {
  rtp::RtpPacket p;
  p.ssrc = kSsrc;
  p.payload_type = 102;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.payload.assign(payload, std::byte{0x5a});
  return p;
}

std::optional<uint16_t> twcc_of(const rtp::RtpPacket& p, uint8_t id = 4) {
  auto* e = p.extension(id);
  if (!e || e->data.size() != 2) return std::nullopt;
  return uint16_t(std::to_integer<uint16_t>(e->data[0]) << 8 | std::to_integer<uint16_t>(e->data[1]));
}

// A stand-in FEC encoder: one repair packet after every second media packet.
class EveryOtherRepair final : public rtp::SendStage {
 public:
  void on_rtp(rtp::RtpPacket& packet, const rtp::Emit& emit) override {
    if (packet.ssrc != kSsrc || ++count_ % 2) return;
    rtp::RtpPacket repair;
    repair.ssrc = kFecSsrc;
    repair.payload_type = 118;
    repair.sequence_number = repair_seq_++;
    protected_.push_back(packet.extension(4) != nullptr);
    emit(repair);
  }
  std::vector<bool> protected_;  // whether the protected packet already carried its stamp

 private:
  int count_ = 0;
  uint16_t repair_seq_ = 500;
};

struct Fixture {
  rtp::ManualClock clock;
  std::vector<rtp::RtpPacket> wire;
  rtp::StreamInfo info{kSsrc, kFecSsrc, 102, 118, 90000, true, uint8_t{4}, uint8_t{1}, "0", "cname"};

  std::unique_ptr<rtp::SendPipeline> build(std::unique_ptr<rtp::SendStage> fec = nullptr) {
    return rtp::build_send_pipeline(info, clock, [this](const rtp::RtpPacket& p) { wire.push_back(p); }, std::move(fec));
  }
};

TEST(SendPipeline, StampsOneTransportCounterAcrossMediaRepairAndResends) {
  Fixture f;
  auto fec = std::make_unique<EveryOtherRepair>();
  auto* fec_ptr = fec.get();
  auto pipeline = f.build(std::move(fec));
  for (uint16_t s = 10; s < 14; ++s) pipeline->send(media(s));
  pipeline->on_rtcp({rtp::GenericNack{9, kSsrc, {11}}});

  // media 10, 11, repair, media 12, 13, repair, resend of 11 (itself protected again: FEC runs
  // on every packet that passes, as libwebrtc's egress does).
  ASSERT_EQ(f.wire.size(), 7u);
  for (size_t i = 0; i < f.wire.size(); ++i) EXPECT_EQ(twcc_of(f.wire[i]), uint16_t(1 + i)) << i;
  EXPECT_EQ(f.wire[2].ssrc, kFecSsrc);
  EXPECT_EQ(f.wire[6].ssrc, kSsrc);
  EXPECT_EQ(f.wire[6].sequence_number, 11);  // same SSRC and number: no RTX
  EXPECT_EQ(f.wire[6].payload, media(11).payload);
  for (const auto& p : f.wire) EXPECT_EQ(p.extension(1)->data, rtp::Bytes{std::byte{'0'}});
  EXPECT_EQ(fec_ptr->protected_, (std::vector<bool>{true, true}));
  EXPECT_EQ(pipeline->sender_report->packets_sent(), 5u);  // media and the resend, not repair
}

TEST(SendPipeline, AnswersNacksFromHistoryOnly) {
  Fixture f;
  auto pipeline = f.build();
  for (uint16_t s = 65534; s != 3; ++s) pipeline->send(media(s));  // across the wrap
  f.wire.clear();

  struct Case {
    const char* why;
    int64_t advance_ms;
    rtp::GenericNack nack;
    std::vector<uint16_t> resent;
  };
  const Case cases[] = {
      {"two stored packets across the wrap", 0, {9, kSsrc, {65535, 1}}, {65535, 1}},
      {"asked again at once: already on its way", 1, {9, kSsrc, {65535}}, {}},
      {"asked again later", 10, {9, kSsrc, {65535}}, {65535}},
      {"never sent", 0, {9, kSsrc, {3, 100}}, {}},
      {"another stream's NACK", 10, {9, 0x9999, {2}}, {}},
      {"older than the history keeps", 2000, {9, kSsrc, {2}}, {}},
  };
  for (const auto& c : cases) {
    f.clock.advance_ms(c.advance_ms);
    f.wire.clear();
    pipeline->on_rtcp({c.nack});
    std::vector<uint16_t> resent;
    for (const auto& p : f.wire) resent.push_back(p.sequence_number);
    EXPECT_EQ(resent, c.resent) << c.why;
  }
}

// A receiver naming the last 1024 packets every 5 ms, for 2 s, while ~1 MB/s of media flows.
TEST(SendPipeline, ANackStormCannotMultiplyTheSentBytes) {
  Fixture f;
  auto pipeline = f.build();
  uint16_t seq = 0;
  uint64_t media_bytes = 0;
  auto send_media = [&] {
    auto p = media(seq++, 0, 1188);
    media_bytes += rtp::packet_bytes(p);
    pipeline->send(p);
  };
  for (int i = 0; i < 1024; ++i) {
    send_media();
    if (i % 5 == 4) f.clock.advance_ms(5);
  }
  uint64_t before = media_bytes;
  for (int tick = 0; tick < 400; ++tick) {
    for (int i = 0; i < 5; ++i) send_media();
    rtp::GenericNack nack{9, kSsrc, {}};
    for (int back = 1024; back >= 1; --back) nack.lost.push_back(uint16_t(seq - back));
    pipeline->on_rtcp({nack});
    f.clock.advance_ms(5);
  }
  uint64_t storm_media = media_bytes - before;
  uint64_t resent = pipeline->nack->resent_bytes();
  // Half the media rate plus one burst, not 1024 packets per NACK (~240 MB).
  EXPECT_LE(resent, storm_media / 2 + 131072 + 1200);
  EXPECT_GT(resent, 0u);
}

TEST(SendPipeline, APacketResentWithinTheRoundTripIsNotResentAgain) {
  Fixture f;
  auto pipeline = f.build();
  pipeline->send(media(1));
  auto sr = pipeline->sender_report->make_report("cname");
  ASSERT_TRUE(sr);
  // A receiver report giving 80 ms of round trip.
  f.clock.advance_ms(80);
  rtp::ReportBlock block{kSsrc, 0, 0, 0, 0, rtp::ntp_compact(std::get<rtp::SenderReport>((*sr)[0]).ntp_time), 0};
  pipeline->on_rtcp({rtp::ReceiverReport{9, {block}}});
  f.wire.clear();
  const std::pair<int64_t, size_t> steps[] = {{0, 1}, {20, 0}, {50, 0}, {15, 1}};  // resent at 0, 85 ms
  for (auto [advance, count] : steps) {
    f.clock.advance_ms(advance);
    f.wire.clear();
    pipeline->on_rtcp({rtp::GenericNack{9, kSsrc, {1}}});
    EXPECT_EQ(f.wire.size(), count) << "after " << advance << " ms more";
  }
}

TEST(SendPipeline, BuildsOnlyNegotiatedStages) {
  Fixture f;
  f.info.nack = false;
  f.info.twcc_ext.reset();
  f.info.mid_ext.reset();
  auto pipeline = f.build(std::make_unique<EveryOtherRepair>());
  EXPECT_EQ(pipeline->nack, nullptr);
  pipeline->send(media(1));
  pipeline->send(media(2));
  pipeline->on_rtcp({rtp::GenericNack{9, kSsrc, {1}}});
  ASSERT_EQ(f.wire.size(), 3u);  // FEC negotiated, nothing else
  EXPECT_TRUE(f.wire[0].extensions.empty());

  f.wire.clear();
  f.info.fec_ssrc = 0;  // FEC offered but not accepted: the stage is not built
  pipeline = f.build(std::make_unique<EveryOtherRepair>());
  pipeline->send(media(1));
  pipeline->send(media(2));
  EXPECT_EQ(f.wire.size(), 2u);
}

TEST(SenderReport, MapsNtpToRtpTimeAndCounts) {
  Fixture f;
  auto pipeline = f.build();
  EXPECT_FALSE(pipeline->sender_report->make_report("cname"));  // nothing sent yet
  pipeline->send(media(1, 90000, 100));
  pipeline->send(media(2, 93000, 50));
  f.clock.advance_ms(500);
  auto batch = pipeline->sender_report->make_report("cname");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  const auto& sr = std::get<rtp::SenderReport>((*batch)[0]);
  EXPECT_EQ(sr.ssrc, kSsrc);
  EXPECT_EQ(sr.rtp_timestamp, 93000u + 45000u);
  EXPECT_EQ(sr.ntp_time, f.clock.ntp_now());
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 150u);
  EXPECT_TRUE(std::get<rtp::Sdes>((*batch)[1]) == (rtp::Sdes{{rtp::SdesChunk{kSsrc, "cname"}}}));

  // The peer echoes this SR's middle bits after holding it 200 ms; it reaches us 250 ms after we
  // sent it: 50 ms round trip.
  rtp::ReportBlock block{kSsrc, 0, 0, 0, 0, rtp::ntp_compact(sr.ntp_time), 200 * 65536 / 1000};
  f.clock.advance_ms(250);
  auto rtt = rtp::round_trip_ms(block, f.clock.ntp_now());
  ASSERT_TRUE(rtt);
  EXPECT_NEAR(*rtt, 50.0, 0.1);
  block.last_sr = 0;
  EXPECT_FALSE(rtp::round_trip_ms(block, f.clock.ntp_now()));
  block.last_sr = rtp::ntp_compact(f.clock.ntp_now());  // DLSR larger than the time since: negative
  EXPECT_FALSE(rtp::round_trip_ms(block, f.clock.ntp_now()));
}

TEST(SenderReport, AResendDoesNotMoveTheMappingBackInTime) {
  Fixture f;
  auto pipeline = f.build();
  pipeline->send(media(1, 90000, 100));
  f.clock.advance_ms(100);
  pipeline->send(media(2, 99000, 100));
  f.clock.advance_ms(400);
  f.wire.clear();
  pipeline->on_rtcp({rtp::GenericNack{9, kSsrc, {1}}});  // packet 1 again, 400 ms later
  ASSERT_EQ(f.wire.size(), 1u);
  f.clock.advance_ms(100);
  auto batch = pipeline->sender_report->make_report("cname");
  ASSERT_TRUE(batch);
  const auto& sr = std::get<rtp::SenderReport>((*batch)[0]);
  // Mapped from packet 2, sent 500 ms ago; the resend still counts as sent.
  EXPECT_EQ(sr.rtp_timestamp, 99000u + 45000u);
  EXPECT_EQ(sr.packet_count, 3u);
}

}  // namespace
