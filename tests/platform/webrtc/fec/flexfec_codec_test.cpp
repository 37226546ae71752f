#include "platform/webrtc/fec/flexfec_decoder.hpp"
#include "platform/webrtc/fec/flexfec_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "platform/webrtc/fec/rtp_view.hpp"
#include "tests/platform/webrtc/fec/rtp_builder.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

FlexfecStream stream() { return {kFecPayloadType, kFecSsrc, kMediaSsrc, {kTwccId}}; }

FlexfecEncoder encoder(std::uint32_t n, std::uint32_t m) {
  auto made = FlexfecEncoder::create({stream(), n, m, 40000});
  EXPECT_TRUE(made);
  return std::move(*made);
}

struct Sent {
  std::vector<std::byte> bytes;
  bool is_media = false;
  std::uint16_t seq = 0;
};

// count media packets from first_seq, each followed by whatever repair the encoder emits.
std::vector<Sent> send(FlexfecEncoder& enc, std::uint16_t first_seq, int count) {
  std::vector<Sent> out;
  std::mt19937 random(3);
  for (int i = 0; i < count; ++i) {
    auto seq = static_cast<std::uint16_t>(first_seq + i);
    std::size_t size = 100 + random() % 1100;
    auto packet = media_packet(seq, 9000u * static_cast<std::uint32_t>(i / 4), size, i % 4 == 3,
                               static_cast<std::uint16_t>(500 + i), i % 3 == 0);
    auto repairs = enc.protect(packet);
    out.push_back({packet, true, seq});
    for (auto& r : repairs) out.push_back({std::move(r), false, 0});
  }
  return out;
}

TEST(FlexfecCodecTest, EncoderSettingsFollowTheEnvironmentRules) {
  const std::tuple<std::uint32_t, std::uint32_t, bool> cases[] = {
      {5, 2, true}, {8, 8, true}, {48, 1, true}, {1, 1, true},
      {49, 1, false}, {2, 3, false}, {5, 0, false}, {0, 0, false},
  };
  for (auto [n, m, ok] : cases)
    EXPECT_EQ(FlexfecEncoder::create({stream(), n, m, 0}).has_value(), ok) << n << "," << m;
}

TEST(FlexfecCodecTest, RepairPacketsFollowEveryGroupOnTheirOwnStream) {
  auto enc = encoder(5, 2);
  auto sent = send(enc, 100, 10);
  ASSERT_EQ(sent.size(), 14u);
  std::vector<std::uint16_t> fec_seqs;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bool repair_slot = i == 5 || i == 6 || i == 12 || i == 13;
    EXPECT_EQ(!sent[i].is_media, repair_slot) << i;
    if (sent[i].is_media) continue;
    auto view = parse_rtp(sent[i].bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->ssrc, kFecSsrc);
    EXPECT_EQ(view->payload_type, kFecPayloadType);
    EXPECT_FALSE(view->marker);
    fec_seqs.push_back(view->sequence_number);
    auto header = parse_flexfec_header(std::span(sent[i].bytes).subspan(view->header_bytes));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->protected_ssrc, kMediaSsrc);
    EXPECT_EQ(header->sequence_base, i < 10 ? 100 : 105);
    bool first = i == 5 || i == 12;
    const std::vector<std::uint16_t> want = first ? std::vector<std::uint16_t>{0, 2, 4} : std::vector<std::uint16_t>{1, 3};
    EXPECT_EQ(header->offsets, want);
  }
  EXPECT_EQ(fec_seqs, (std::vector<std::uint16_t>{40000, 40001, 40002, 40003}));
}

// Which losses inside one group of five (N=5, M=2) come back: one per repair, so any burst of two.
TEST(FlexfecCodecTest, LossesWithinOneGroupComeBackWhenEachRepairMissesOne) {
  struct Case {
    std::set<int> lost;  // media indices 0-4
    std::set<int> back;
  };
  const Case cases[] = {
      {{0}, {0}}, {{4}, {4}}, {{0, 1}, {0, 1}}, {{3, 4}, {3, 4}},
      {{0, 2}, {}},         // both under the first repair
      {{1, 2, 3}, {2}},     // 2 is alone under the first repair; 1 and 3 share the second
  };
  for (const auto& c : cases) {
    auto enc = encoder(5, 2);
    auto sent = send(enc, 65533, 5);  // the group straddles the sequence-number wrap
    FlexfecDecoder dec(stream());
    std::map<std::uint16_t, std::vector<std::byte>> recovered;
    int media_index = 0;
    for (const auto& s : sent) {
      if (s.is_media && c.lost.count(media_index++)) continue;
      for (auto& r : dec.receive(s.bytes)) recovered[parse_rtp(r)->sequence_number] = r;
    }
    std::set<int> back;
    for (auto& [seq, bytes] : recovered) {
      int index = static_cast<std::uint16_t>(seq - 65533);
      back.insert(index);
      EXPECT_EQ(bytes, protected_form(sent[static_cast<std::size_t>(index)].bytes)) << index;
    }
    EXPECT_EQ(back, c.back);
  }
}

// The media stream and its repair stream over a link losing 10% of packets at random, some of them
// swapped in order: every rebuilt packet equals the original, none is rebuilt twice or without
// having been lost, and most losses come back.
TEST(FlexfecCodecTest, RandomLossOfTenPercentIsMostlyRepaired) {
  auto enc = encoder(5, 2);
  auto sent = send(enc, 64000, 3000);
  std::mt19937 random(11);
  std::vector<const Sent*> arrived;
  std::set<std::uint16_t> lost;
  for (const auto& s : sent) {
    if (std::uniform_real_distribution<double>(0, 1)(random) < 0.10) {
      if (s.is_media) lost.insert(s.seq);
      continue;
    }
    arrived.push_back(&s);
  }
  for (std::size_t i = 1; i + 1 < arrived.size(); i += 7) std::swap(arrived[i], arrived[i + 1]);

  std::map<std::uint16_t, std::vector<std::byte>> originals;
  for (const auto& s : sent)
    if (s.is_media) originals[s.seq] = protected_form(s.bytes);
  FlexfecDecoder dec(stream());
  std::set<std::uint16_t> recovered;
  std::set<std::uint16_t> seen;  // media that arrived so far
  int late_originals = 0;
  for (const auto* s : arrived) {
    if (s->is_media) {
      seen.insert(s->seq);
      // A packet rebuilt before its swapped original came: the reader must learn it is a duplicate.
      if (recovered.count(s->seq)) {
        EXPECT_TRUE(dec.was_recovered(s->seq)) << s->seq;
        ++late_originals;
      }
    }
    for (auto& packet : dec.receive(s->bytes)) {
      auto view = parse_rtp(packet);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->ssrc, kMediaSsrc);
      EXPECT_FALSE(seen.count(view->sequence_number)) << "rebuilt a packet that arrived: " << view->sequence_number;
      EXPECT_TRUE(recovered.insert(view->sequence_number).second) << "rebuilt twice: " << view->sequence_number;
      EXPECT_EQ(packet, originals[view->sequence_number]) << view->sequence_number;
    }
  }
  EXPECT_EQ(dec.counters().recovered, recovered.size());
  std::size_t recovered_lost = 0;
  for (auto seq : recovered) recovered_lost += lost.count(seq);
  EXPECT_EQ(dec.counters().malformed_dropped, 0u);
  // With 10% loss over groups of 5 media and 2 repair packets, roughly four losses in five are
  // alone under their repair; require well over half.
  EXPECT_GT(lost.size(), 200u);
  EXPECT_GT(recovered_lost * 10, lost.size() * 6) << recovered_lost << " of " << lost.size();
  EXPECT_EQ(recovered.size(), recovered_lost + static_cast<std::size_t>(late_originals));
  EXPECT_GT(late_originals, 0) << "the swaps should let some repairs overtake their media";
  std::printf("lost %zu, rebuilt %zu, rebuilt before the original came %d\n", lost.size(), recovered_lost, late_originals);
}

// Repairs that can no longer help: everything they protect arrived, they came twice, or their group
// fell out of the window (the media it needs is forgotten, so a rebuild would be guesswork).
TEST(FlexfecCodecTest, RepairsThatCannotHelpProduceNothing) {
  auto enc = encoder(5, 2);
  auto first = send(enc, 1000, 5);   // media 1000-1004, repairs at [5], [6]
  auto later = send(enc, 1005, static_cast<int>(FlexfecDecoder::kMediaWindow) + 10);
  FlexfecDecoder dec(stream());
  for (int i = 0; i < 5; ++i)
    if (i != 1) dec.receive(first[static_cast<std::size_t>(i)].bytes);  // 1001 is lost
  EXPECT_TRUE(dec.receive(first[5].bytes).empty()) << "nothing it protects is missing";
  EXPECT_TRUE(dec.receive(first[5].bytes).empty()) << "a duplicate";
  for (const auto& s : later)
    if (s.is_media && s.seq != 1006) dec.receive(s.bytes);
  // The repair for 1001 comes too late: 1003, which it needs, has left the window.
  EXPECT_TRUE(dec.receive(first[6].bytes).empty());
  EXPECT_EQ(dec.counters().recovered, 0u);
  EXPECT_EQ(dec.counters().malformed_dropped, 0u);
}

TEST(FlexfecCodecTest, MalformedRepairPacketsAreDroppedAndNothingComesOut) {
  auto enc = encoder(5, 2);
  auto sent = send(enc, 10, 5);
  const auto& repair = sent[5].bytes;  // covers media 0, 2, 4
  auto with = [&](auto change) {
    auto copy = repair;
    change(copy);
    return copy;
  };
  // Offsets into the repair packet: 12 is the FlexFEC header, 12+18 its mask.
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"R bit", with([](auto& p) { p[12] |= std::byte{0x80}; })},
      {"F bit", with([](auto& p) { p[12] |= std::byte{0x40}; })},
      {"SSRC count 0", with([](auto& p) { p[20] = std::byte{0}; })},
      {"protects another SSRC", with([](auto& p) { p[24] ^= std::byte{1}; })},
      {"cut inside the header", std::vector<std::byte>(repair.begin(), repair.begin() + 25)},
      {"empty mask", with([](auto& p) { p[30] = std::byte{0x80}; p[31] = std::byte{0}; })},
      // The rebuilt length would be past what an IP packet holds.
      {"length past 1500", with([](auto& p) { p[14] ^= std::byte{0x40}; })},
      // The rebuilt header claims an extension block longer than the packet.
      {"rebuilds to garbage", with([](auto& p) { p[12] ^= std::byte{0x0f}; })},
  };
  for (const auto& [name, bad] : cases) {
    FlexfecDecoder dec(stream());
    dec.receive(sent[0].bytes);
    dec.receive(sent[2].bytes);  // media 4 is lost
    EXPECT_TRUE(dec.receive(bad).empty()) << name;
    EXPECT_EQ(dec.counters().recovered, 0u) << name;
    EXPECT_EQ(dec.counters().malformed_dropped, 1u) << name;
    // The genuine repair still works afterwards.
    EXPECT_EQ(dec.receive(repair).size(), 1u) << name;
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc::testing
