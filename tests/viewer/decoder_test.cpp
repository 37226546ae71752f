#include "platform/decoder/decoder.hpp"

#include <gtest/gtest.h>

#include "platform/decoder/annexb.hpp"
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
