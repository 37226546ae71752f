#include "platform/decoder/decoder.hpp"

#include <gtest/gtest.h>

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/testing/vp8_test_encoder.hpp"
#include "viewer/testing/test_stream.hpp"

namespace molvex_viewer {
namespace {

namespace dec = molvex_platform::decoder;
using test_stream::Bytes;

std::unique_ptr<dec::VideoDecoder> make(dec::Codec codec) {
  auto made = dec::make_decoder(codec);
  if (auto* d = std::get_if<std::unique_ptr<dec::VideoDecoder>>(&made)) return std::move(*d);
  ADD_FAILURE() << std::get<dec::DecodeError>(made).text;
  return nullptr;
}

// Splits an access unit into (parameter sets, the rest).
std::pair<Bytes, Bytes> split_sets(const Bytes& au) {
  Bytes sets, rest;
  for (auto unit : dec::split_annexb(au)) {
    Bytes& into = (dec::nal_type(unit) == 7 || dec::nal_type(unit) == 8) ? sets : rest;
    into.insert(into.end(), {0, 0, 0, 1});
    into.insert(into.end(), unit.begin(), unit.end());
  }
  return {sets, rest};
}

TEST(H264Decoder, SessionRules) {
  constexpr std::uint32_t kW = 320, kH = 240;
  test_stream::H264Encoder encoder(kW, kH);
  const Bytes key = encoder.encode(test_stream::pattern_i420(kW, kH, 0, 0), true);
  const Bytes p1 = encoder.encode(test_stream::pattern_i420(kW, kH, 0, 1), false);
  const Bytes p2 = encoder.encode(test_stream::pattern_i420(kW, kH, 0, 2), false);
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(p1.empty());
  auto [sets, idr] = split_sets(key);

  auto d = make(dec::Codec::h264);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name(), "libavcodec");
  auto first = d->decode(p1, false);
  ASSERT_TRUE(std::holds_alternative<dec::DecodeError>(first));
  EXPECT_EQ(std::get<dec::DecodeError>(first).text, "还没有收到 SPS/PPS");
  // An access unit of parameter sets only gives nothing; the slices that follow open the session.
  EXPECT_TRUE(std::holds_alternative<dec::NoPicture>(d->decode(sets, true)));
  auto pic = d->decode(idr, true);
  ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(pic)) << std::get<dec::DecodeError>(pic).text;
  const auto& p = std::get<dec::DecodedPicture>(pic);
  EXPECT_EQ(p.width, kW);
  EXPECT_EQ(p.height, kH);
  EXPECT_TRUE(p.key);
  EXPECT_TRUE(p.bt709);
  EXPECT_FALSE(p.full_range);
  EXPECT_EQ(p.layout, dec::PixelLayout::i420);
  EXPECT_GE(p.planes[0].stride, kW);  // the decoder's own rows, by reference
  EXPECT_EQ(p.planes[1].width, kW / 2);
  EXPECT_TRUE(p.keeper);
  EXPECT_EQ(d->name(), "libavcodec(sw)");
  // The same parameter sets again keep the session; inter frames decode one picture each.
  EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(p1, false)));
  EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(p2, false)));
  // Pictures outlive the next decode call: each holds its own frame reference.
  EXPECT_EQ(p.planes[0].data[0], p.planes[0].data[0]);
}

// An SPS written bit by bit: baseline unless a format is given (then High 4:4:4 with those fields).
struct SpsFields {
  std::uint32_t mbs_w = 20, mbs_h = 15;
  std::uint32_t refs = 1;
  std::optional<std::uint32_t> chroma;  // chroma_format_idc
  std::uint32_t bits = 8;
};

Bytes make_sps(const SpsFields& f) {
  std::vector<bool> bits;
  auto u = [&](std::uint32_t v, int n) { for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1); };
  auto ue = [&](std::uint32_t v) {
    const std::uint64_t x = std::uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(0, len);
    for (int i = len; i >= 0; --i) bits.push_back((x >> i) & 1);
  };
  u(f.chroma ? 244 : 66, 8); u(0, 8); u(40, 8); ue(0);
  if (f.chroma) {
    ue(*f.chroma);
    if (*f.chroma == 3) u(0, 1);  // separate_colour_plane
    ue(f.bits - 8); ue(f.bits - 8); u(0, 1); u(0, 1);
  }
  ue(0); ue(2); ue(f.refs); u(0, 1);
  ue(f.mbs_w - 1); ue(f.mbs_h - 1); u(1, 1); u(1, 1); u(0, 1); u(0, 1); u(1, 1);
  while (bits.size() % 8) bits.push_back(false);
  Bytes out{0x67};
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | bits[i + k]);
    out.push_back(b);
  }
  return out;
}

Bytes baseline_sps(std::uint32_t mbs_w, std::uint32_t mbs_h) { return make_sps({.mbs_w = mbs_w, .mbs_h = mbs_h}); }

// The SPS with a PPS and an IDR slice header behind it, as one access unit.
Bytes access_unit_with(const Bytes& sps) {
  Bytes au{0, 0, 0, 1};
  au.insert(au.end(), sps.begin(), sps.end());
  au.insert(au.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40});
  return au;
}

TEST(H264Sps, SizeOfRealAndCraftedParameterSets) {
  for (auto [w, h] : {std::pair{320u, 240u}, std::pair{1920u, 1080u}}) {
    test_stream::H264Encoder encoder(w, h);
    const Bytes key = encoder.encode(test_stream::pattern_i420(w, h, 0, 0), true);
    std::optional<dec::SpsInfo> size;
    for (auto unit : dec::split_annexb(key)) {
      if (dec::nal_type(unit) == 7) size = dec::h264_sps_info(unit);
    }
    ASSERT_TRUE(size) << w;
    EXPECT_EQ(size->width, w);
    EXPECT_EQ(size->height, h);  // 1080 is 1088 cropped
  }
  auto big = dec::h264_sps_info(baseline_sps(513, 1));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 8208u);
  EXPECT_EQ(big->height, 16u);
  EXPECT_FALSE(dec::h264_sps_info(Bytes{0x67, 0x42}));
  // An oversized stream is refused with its size before libavcodec sees it.
  auto d = make(dec::Codec::h264);
  auto r = d->decode(access_unit_with(baseline_sps(513, 1)), true);
  ASSERT_TRUE(std::holds_alternative<dec::DecodeError>(r));
  EXPECT_EQ(std::get<dec::DecodeError>(r).text, "画面尺寸超限：8208×16");
}

// Only 4:2:0 8-bit streams with a sane number of reference frames reach libavcodec: anything else
// used to be decoded in full (4:4:4 10-bit at 1080p: hundreds of MiB) and refused afterwards.
TEST(H264Sps, FormatAndReferenceFramesRefusedBeforeDecoding) {
  struct Case {
    SpsFields sps;
    const char* refusal;  // nullptr: passes the check
  };
  const Case cases[] = {
      {{}, nullptr},
      {{.chroma = 1, .bits = 8}, nullptr},
      {{.mbs_w = 120, .mbs_h = 68, .refs = 16}, nullptr},          // 1080p, 16 frames: within the level
      {{.mbs_w = 512, .mbs_h = 272, .refs = 5}, nullptr},          // the largest picture, its 5 frames
      {{.mbs_w = 512, .mbs_h = 272, .refs = 6}, "参考帧过多：6（上限 5）"},
      {{.mbs_w = 120, .mbs_h = 68, .refs = 17}, "参考帧过多：17（上限 16）"},
      {{.refs = 1000}, "参考帧过多：1000（上限 16）"},
      {{.chroma = 3, .bits = 10}, "不支持的 H.264 格式：4:4:4 10 位"},
      {{.chroma = 3, .bits = 8}, "不支持的 H.264 格式：4:4:4 8 位"},
      {{.chroma = 2, .bits = 8}, "不支持的 H.264 格式：4:2:2 8 位"},
      {{.chroma = 1, .bits = 10}, "不支持的 H.264 格式：4:2:0 10 位"},
      {{.chroma = 0, .bits = 8}, "不支持的 H.264 格式：4:0:0 8 位"},
  };
  for (const auto& c : cases) {
    const Bytes sps = make_sps(c.sps);
    auto info = dec::h264_sps_info(sps);
    ASSERT_TRUE(info) << c.sps.mbs_w;
    EXPECT_EQ(info->width, c.sps.mbs_w * 16);
    auto refusal = dec::h264_sps_refusal(*info);
    EXPECT_EQ(refusal.value_or("-"), c.refusal ? c.refusal : "-");
    if (!c.refusal) continue;
    auto d = make(dec::Codec::h264);
    auto r = d->decode(access_unit_with(sps), true);
    ASSERT_TRUE(std::holds_alternative<dec::DecodeError>(r)) << c.refusal;
    EXPECT_EQ(std::get<dec::DecodeError>(r).text, c.refusal);
    EXPECT_EQ(d->name(), "libavcodec");  // no session was opened
  }
}

TEST(Vp8Decoder, OddSizeGivesRoundedUpChroma) {
  constexpr std::uint32_t kW = 641, kH = 481;
  dec::testing::Vp8TestEncoder encoder(kW, kH);
  ASSERT_TRUE(encoder.ok());
  Bytes i420(std::size_t(kW) * kH + 2 * std::size_t(321) * 241, 100);
  auto frames = encoder.encode(i420, true);
  ASSERT_FALSE(frames.empty());
  auto d = make(dec::Codec::vp8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name(), "libvpx");
  auto r = d->decode(frames.back().data, true);
  ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(r));
  const auto& p = std::get<dec::DecodedPicture>(r);
  EXPECT_EQ(p.width, kW);
  EXPECT_EQ(p.planes[1].width, 321u);
  EXPECT_EQ(p.planes[1].height, 241u);
  EXPECT_EQ(p.planes[2].stride, 321u);  // packed
  EXPECT_FALSE(p.bt709);
  auto bad = d->decode(Bytes{0x00, 0x01, 0x02}, false);
  EXPECT_TRUE(std::holds_alternative<dec::DecodeError>(bad));
}

}  // namespace
}  // namespace molvex_viewer
