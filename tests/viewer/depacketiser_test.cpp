/*
 * Checks that depacketise turns one frame's held RTP payloads into an AssembledFrame or a
 * DepackError. For H.264 it takes single units, STAP-A and FU-A and writes them out as Annex B
 * with four-byte start codes; for VP8 it strips the descriptor and joins the payloads. The tables
 * pair each input with the expected bytes, key flag or error text. Further tests cover dropped
 * filler units, the arrival times a frame keeps, and the helpers packet_sps, vp8_descriptor and
 * split_annexb.
 */
#include "viewer/depacketiser.hpp"

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every packet gets a zero arrival time, timestamp 90000 and a clear marker, so the cases differ
// only in their payload bytes.
std::vector<HeldPacket> packets(std::initializer_list<Bytes> payloads) {
  std::vector<HeldPacket> out;
  for (const auto& p : payloads) out.push_back(HeldPacket{Instant{}, p, 90000, false});
  return out;
}

DepackResult run(Codec codec, std::initializer_list<Bytes> payloads) {
  auto p = packets(payloads);
  return depacketise(codec, p, Instant{});
}

// The parameter set a lone packet carries whole, looked at before its frame is complete: found as a
// single unit or in a STAP-A, and nothing (never a read past the end) from anything else.
TEST(Depacketiser, PacketSpsTable) {
  // An empty want means packet_sps must find nothing. STAP-A sizes are two big-endian bytes after
  // the 0x78 header. In the second case the sizes 2, 3 and 2 pick out 0x09 0x10, then 0x67 1 2
  // (type 7, returned), then 0x68 5. An FU-A start carries only a fragment, so it yields nothing.
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> want;
  } cases[] = {
      {"single SPS", {0x67, 0x42, 0x00}, Bytes{0x67, 0x42, 0x00}},
      {"STAP-A with the SPS second", {0x78, 0, 2, 0x09, 0x10, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 5}, Bytes{0x67, 1, 2}},
      {"STAP-A without one", {0x78, 0, 2, 0x68, 5, 0, 2, 0x06, 1}, std::nullopt},
      {"STAP-A with a size past the end", {0x78, 0, 9, 0x67, 1}, std::nullopt},
      {"STAP-A with a zero size", {0x78, 0, 0, 0x67}, std::nullopt},
      {"STAP-A with a lone size byte", {0x78, 0}, std::nullopt},
      {"FU-A start of an SPS", {0x7C, 0x87, 1, 2}, std::nullopt},
      {"IDR slice", {0x65, 0x88}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = packet_sps(c.payload);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) { EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want) << c.name; }
  }
}

// In the FU-A case the unit header is rebuilt as (0x7C & 0xE0) | 5 = 0x65: F and NRI come from the
// indicator, the type from the fragment header. 0x85 marks the start and 0x45 the end. A frame
// counts as key only when it holds a type 5 unit, so SPS and PPS alone do not.
TEST(Depacketiser, H264Table) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::optional<Bytes> want;       // the Annex B output
    std::optional<std::string> error;
    bool key = false;
  } cases[] = {
      {"single IDR is a key frame", {{0x65, 0x88, 0x01}}, Bytes{0, 0, 0, 1, 0x65, 0x88, 0x01}, {}, true},
      {"SPS and PPS alone are not", {{0x67, 0x42}, {0x68, 0xCE}}, Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, {}, false},
      {"STAP-A with units of 5 and 3",
       {{0x78, 0, 5, 0x67, 1, 2, 3, 4, 0, 3, 0x68, 5, 6}},
       Bytes{0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 5, 6}, {}, false},
      {"STAP-A with a trailing lone byte", {{0x78, 0, 2, 0x67, 1, 9}}, {}, "负载截断"},
      {"STAP-A with a zero size", {{0x78, 0, 0, 0x67}}, {}, "负载截断"},
      {"STAP-A with a size past the end", {{0x78, 0, 9, 0x67, 1}}, {}, "负载截断"},
      {"STAP-A of one byte is skipped", {{0x78}, {0x41, 0x9A}}, Bytes{0, 0, 0, 1, 0x41, 0x9A}, {}, false},
      {"FU-A start, middle, end keeps F and NRI",
       {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3}, {0x7C, 0x45, 4}},
       Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 4}, {}, true},
      {"FU-A without its end", {{0x7C, 0x85, 1}, {0x7C, 0x05, 2}}, {}, "FU-A 分片不完整"},
      {"FU-A middle without a start", {{0x7C, 0x05, 2}, {0x7C, 0x45, 3}}, {}, "FU-A 分片不完整"},
      {"FU-A of one byte", {{0x7C}}, {}, "负载截断"},
      {"single NAL inside a fragmented unit", {{0x7C, 0x85, 1}, {0x41, 2}}, {}, "FU-A 分片不完整"},
      {"NAL type 26 is unsupported", {{0x1A, 0}}, {}, "不支持的 NAL 类型 26"},
      {"only type 0 units give an empty frame", {{0x00, 1}, {0x00}}, {}, "空帧"},
      // Units the decoder makes nothing of are left out, in every packet form.
      {"filler, SEI, delimiter and end of stream alone",
       {{0x0C, 0xFF}, {0x06, 5, 1, 0}, {0x09, 0x10}, {0x0B}, {0x41, 0x9A}}, Bytes{0, 0, 0, 1, 0x41, 0x9A}, {}, false},
      {"filler among a STAP-A's units",
       {{0x78, 0, 2, 0x0C, 0xFF, 0, 3, 0x65, 1, 2, 0, 2, 0x0C, 0xFF}}, Bytes{0, 0, 0, 1, 0x65, 1, 2}, {}, true},
      {"a fragmented filler unit", {{0x7C, 0x8C, 1, 2}, {0x7C, 0x4C, 3}, {0x41, 0x9A}}, Bytes{0, 0, 0, 1, 0x41, 0x9A}, {}, false},
      {"a fragmented filler unit still needs its end", {{0x7C, 0x8C, 1, 2}, {0x41, 0x9A}}, {}, "FU-A 分片不完整"},
      {"only filler gives an empty frame", {{0x0C, 0xFF}, {0x78, 0, 2, 0x0C, 0xFF}}, {}, "空帧"},
  };
  for (const auto& c : cases) {
    auto p = std::vector<HeldPacket>();
    for (const auto& b : c.payloads) p.push_back(HeldPacket{Instant{}, b, 1, false});
    DepackResult r = depacketise(Codec::h264, p, Instant{});
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<DepackError>(r)) << c.name;
      EXPECT_EQ(std::get<DepackError>(r).text(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<AssembledFrame>(r)) << c.name << ": " << std::get<DepackError>(r).text();
      EXPECT_EQ(std::get<AssembledFrame>(r).payload, *c.want) << c.name;
      EXPECT_EQ(std::get<AssembledFrame>(r).key, c.key) << c.name;
    }
  }
}

// A frame of 100 000 two-byte filler units in STAP-A packets (as a modified host sent them) and one
// slice: only the slice reaches the decoder.
TEST(Depacketiser, AFloodOfFillerUnitsLeavesTheSliceAlone) {
  // 400 packets of 250 units make the 100 000. Each unit is size 0 2 followed by 0x0C 0xFF, a type
  // 12 filler, so each STAP-A is 1 001 bytes. Only the last packet, a type 1 slice with the marker
  // set, should appear in the output.
  std::vector<HeldPacket> p;
  for (int packet = 0; packet < 100000 / 250; ++packet) {
    Bytes stap{0x78};
    for (int i = 0; i < 250; ++i) stap.insert(stap.end(), {0, 2, 0x0C, 0xFF});
    p.push_back(HeldPacket{Instant{}, std::move(stap), 1, false});
  }
  p.push_back(HeldPacket{Instant{}, Bytes{0x41, 0x9A, 0x01}, 1, true});
  DepackResult r = depacketise(Codec::h264, p, Instant{});
  ASSERT_TRUE(std::holds_alternative<AssembledFrame>(r)) << std::get<DepackError>(r).text();
  EXPECT_EQ(std::get<AssembledFrame>(r).payload, (Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x01}));
}

// Arrivals of 3, 9 and 1 ms in sequence order: first_arrival must be the earliest (1 ms) and
// last_arrival the latest (9 ms), whatever their order. assembled is the time passed in.
TEST(Depacketiser, AFrameKeepsItsFirstAndLastArrivalAndItsTimestamp) {
  // Held in sequence order, arrived out of it (a retransmission came last, the first packet late).
  const Instant t{std::chrono::seconds(50)};
  std::vector<HeldPacket> p;
  p.push_back(HeldPacket{t + std::chrono::milliseconds(3), Bytes{0x7C, 0x85, 0xAA}, 123456, false});
  p.push_back(HeldPacket{t + std::chrono::milliseconds(9), Bytes{0x7C, 0x05, 0xBB}, 123456, false});
  p.push_back(HeldPacket{t + std::chrono::milliseconds(1), Bytes{0x7C, 0x45, 0xCC}, 123456, true});
  DepackResult r = depacketise(Codec::h264, p, t + std::chrono::milliseconds(10));
  ASSERT_TRUE(std::holds_alternative<AssembledFrame>(r));
  const auto& f = std::get<AssembledFrame>(r);
  EXPECT_EQ(f.first_arrival, t + std::chrono::milliseconds(1));
  EXPECT_EQ(f.last_arrival, t + std::chrono::milliseconds(9));
  EXPECT_EQ(f.assembled, t + std::chrono::milliseconds(10));
  EXPECT_EQ(f.timestamp, 123456u);
}

// The first byte holds X at 0x80, S at 0x10 and the partition index in its low bits. When X is
// set, the second byte flags I, L and T, and a picture ID byte with 0x80 set takes one more byte.
// So 0x90 0x80 0x81 0x23 is 4 bytes long, and a lone 0x80 lacks its extension byte.
TEST(Depacketiser, Vp8DescriptorAndFrames) {
  struct D { Bytes b; std::optional<std::size_t> len; } ds[] = {
      {{0x10}, 1},
      {{0x90, 0x80, 0x81, 0x23}, 4},  // X, S, I with a two-byte picture ID
      {{0x90, 0x80, 0x01}, 3},
      {{0x80}, std::nullopt},
      {{0x90, 0x80}, std::nullopt},   // I set needs a third byte
      {{0x90, 0xE0, 0x01, 0x02}, std::nullopt},  // I, L, T: 5 bytes needed
      {{0x90, 0xE0, 0x01, 0x02, 0x03}, 5},
  };
  for (const auto& d : ds) {
    auto got = vp8_descriptor(d.b);
    ASSERT_EQ(got.has_value(), d.len.has_value());
    if (got) {
      EXPECT_EQ(got->length, *d.len);
    }
  }
  auto ok = run(Codec::vp8, {{0x90, 0x80, 0x05, 0x10, 0x02}, {0x80, 0x80, 0x05, 0x03}});
  ASSERT_TRUE(std::holds_alternative<AssembledFrame>(ok));
  EXPECT_EQ(std::get<AssembledFrame>(ok).payload, (Bytes{0x10, 0x02, 0x03}));
  EXPECT_TRUE(std::get<AssembledFrame>(ok).key);  // bit 0 of 0x10 is clear
  auto inter = run(Codec::vp8, {{0x10, 0x31}});
  EXPECT_FALSE(std::get<AssembledFrame>(inter).key);
  // VP8 failures give the same texts the H.264 table expects: a missing S or a partition index of
  // 1 reads as an incomplete FU-A, a payload cut short as truncation, and an empty one as an empty
  // frame.
  EXPECT_EQ(std::get<DepackError>(run(Codec::vp8, {{0x00, 0x10}})).text(), "FU-A 分片不完整");  // S clear
  EXPECT_EQ(std::get<DepackError>(run(Codec::vp8, {{0x11, 0x10}})).text(), "FU-A 分片不完整");  // partition 1
  EXPECT_EQ(std::get<DepackError>(run(Codec::vp8, {{0x10}})).text(), "负载截断");
  EXPECT_EQ(std::get<DepackError>(run(Codec::vp8, {{0x10, 0x00}, {0x80}})).text(), "负载截断");
  EXPECT_EQ(std::get<DepackError>(run(Codec::vp8, {{}})).text(), "空帧");
}

// The 0xFF before the first start code is dropped. Four-byte and three-byte codes both split, and
// a code at the very end adds no empty unit.
TEST(SplitAnnexB, StartCodesOfThreeAndFourBytes) {
  const Bytes in{0xFF, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1};
  auto units = split_annexb(in);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
  EXPECT_TRUE(split_annexb(Bytes{0, 1}).empty());
}

}  // namespace
}  // namespace molvex_viewer
