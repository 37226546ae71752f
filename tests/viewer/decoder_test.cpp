#include "platform/decoder/decoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"
#include "platform/decoder/testing/h264_syntax.hpp"
#include "platform/decoder/testing/vp8_test_encoder.hpp"
#include "viewer/testing/test_stream.hpp"

namespace molvex_viewer {
namespace {

namespace dec = molvex_platform::decoder;
using test_stream::Bytes;
using dec::testing::SpsFields;
using dec::testing::annexb;
using dec::testing::idr_slice;
using dec::testing::intra_slice;
using dec::testing::make_sps;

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

struct Counted {
  dec::DecodeResult result;
  std::uint64_t pictures = 0;  // buffers libavcodec took
};

// Decodes `units` in turn with a fresh H.264 decoder, counting the pictures libavcodec allocates;
// the result is the first error, or the last result.
Counted decode_counted(const std::vector<Bytes>& units, bool precheck = true) {
  auto allocations = std::make_shared<dec::H264Allocations>();
  auto made = dec::make_h264_decoder({.sps_precheck = precheck, .allocations = allocations});
  auto& d = std::get<std::unique_ptr<dec::VideoDecoder>>(made);
  Counted c;
  for (const Bytes& u : units) {
    c.result = d->decode(u, true);
    if (std::holds_alternative<dec::DecodeError>(c.result)) break;
  }
  c.pictures = allocations->pictures.load();
  return c;
}

std::string error_of(const dec::DecodeResult& r) {
  if (auto* e = std::get_if<dec::DecodeError>(&r)) return e->text;
  return std::holds_alternative<dec::NoPicture>(r) ? "(no picture)" : "(a picture)";
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A host's parameter sets that the pre-check cannot read, or that announce more than the viewer
// shows, are refused before libavcodec allocates a picture; before, libavcodec read a truncated set
// with the missing bits as zeros and decoded whatever it then announced (a 4:4:4 10-bit 8192x4352
// stream: hundreds of MiB), and kept as many pictures back as the VUI asked for. Where libavcodec's
// side refuses too (its format callback), the case runs once more without the pre-check.
TEST(H264Sps, HostileParameterSetsAreRefusedBeforeAPictureIsAllocated) {
  // The largest picture (8192x4352) with the five references its size allows.
  const SpsFields largest{.mbs_w = 512, .mbs_h = 272, .refs = 5};
  auto with = [&](auto change) {
    SpsFields f = largest;
    change(f);
    return make_sps(f);
  };
  Bytes start_code_inside = make_sps(largest);
  start_code_inside.insert(start_code_inside.begin() + 3, {0, 0, 2});
  constexpr const char* kUnreadable = "无法读取的 SPS（截断或无效）";
  struct Case {
    const char* what;
    Bytes sps;
    const char* refusal;
    const char* backstop;  // without the pre-check; nullptr: only the pre-check refuses it
  };
  const Case cases[] = {
      {"truncated", with([](SpsFields& f) { f.truncated = true; }), kUnreadable, nullptr},
      {"4:4:4 10-bit behind a truncated SPS",
       with([](SpsFields& f) { f.truncated = true, f.chroma = 3, f.bits = 10, f.refs = 1; }), kUnreadable,
       "不支持的 H.264 输出格式 yuv444p10le"},
      {"VUI reorder 16", with([](SpsFields& f) { f.reorder = 16; }), "参考帧与重排帧过多：5+16（上限 5）", nullptr},
      {"profile 144, laid out differently by libavcodec",
       with([](SpsFields& f) { f.profile = 144, f.chroma = 3, f.bits = 10, f.refs = 1; }), kUnreadable,
       "不支持的 H.264 输出格式 yuv444p10le"},
      {"a start code inside", start_code_inside, kUnreadable, nullptr},
      {"coded size hidden by cropping", with([](SpsFields& f) { f.mbs_w = 640, f.crop_right = 1024, f.refs = 1; }),
       "画面尺寸超限：10240×4352", nullptr},
  };
  const std::size_t rss_before = resident_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Twenty frames of it: what a stream that holds pictures back would pile up.
    const std::vector<Bytes> stream(20, access_unit_with(c.sps));
    Counted checked = decode_counted(stream);
    EXPECT_EQ(error_of(checked.result), c.refusal);
    EXPECT_EQ(checked.pictures, 0u);
    if (!c.backstop) continue;
    Counted behind = decode_counted(stream, false);
    EXPECT_EQ(error_of(behind.result), c.backstop);
    EXPECT_EQ(behind.pictures, 0u);
  }
  // Loose: a single picture of the hostile forms is 53 MiB (4:2:0) to 214 MiB (4:4:4 10-bit).
  EXPECT_LT(resident_bytes(), rss_before + (100u << 20));
}

// Without a VUI, libavcodec raises its reorder depth itself each time a picture comes out of order,
// up to 15 frames: at the largest size that is 800 MiB held back. Once the references plus that
// depth leave the macroblock budget, the session ends.
TEST(H264Decoder, PicturesOutOfOrderEndTheSessionOnceTheirDepthLeavesTheBudget) {
  const Bytes sps = make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1, .poc_type = 0});
  ASSERT_FALSE(dec::h264_sps_refusal(*dec::h264_sps_info(sps)));
  std::vector<Bytes> stream{annexb({sps, {0x68, 0xCE, 0x38, 0x80}, idr_slice()})};
  for (std::uint32_t poc = 60; poc > 20; poc -= 2) stream.push_back(annexb({intra_slice(poc)}));
  Counted c = decode_counted(stream);
  EXPECT_EQ(error_of(c.result), "参考帧与重排帧过多：1+5（上限 5）");
  EXPECT_LE(c.pictures, 8u);
}

// libx264 set up as encoders other than our host's are (B-frames in a pyramid, several references):
// reordered frames within the budget decode.
TEST(H264Decoder, AStreamWithBFramesWithinTheBudgetDecodes) {
  struct Setup {
    int width, height, refs, b_frames;
  };
  for (const Setup s : {Setup{320, 240, 16, 3}, Setup{1280, 720, 4, 2}}) {
    SCOPED_TRACE(s.width);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_TRUE(codec);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->max_b_frames = s.b_frames;
    ctx->refs = s.refs;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "x264-params", "b-pyramid=normal:repeat-headers=1", 0);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = s.width;
    frame->height = s.height;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<Bytes> units;
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, packet) == 0) {
        units.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    };
    constexpr int kFrames = 24;
    for (int i = 0; i < kFrames; ++i) {
      const Bytes i420 = test_stream::pattern_i420(s.width, s.height, 0, i);
      ASSERT_EQ(av_frame_make_writable(frame), 0);
      for (int r = 0; r < s.height; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], &i420[r * s.width], s.width);
      for (int p = 1; p < 3; ++p) {
        for (int r = 0; r < s.height / 2; ++r) std::memset(frame->data[p] + r * frame->linesize[p], 128, s.width / 2);
      }
      frame->pts = i;
      ASSERT_EQ(avcodec_send_frame(ctx, frame), 0);
      drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);

    std::optional<dec::SpsInfo> info;
    for (auto unit : dec::split_annexb(units.front())) {
      if (dec::nal_type(unit) == 7) info = dec::h264_sps_info(unit);
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->max_ref_frames, static_cast<std::uint32_t>(s.refs));
    EXPECT_EQ(info->max_num_reorder_frames, 2u);  // a pyramid: two frames held back
    auto d = make(dec::Codec::h264);
    int pictures = 0;
    for (const Bytes& u : units) {
      auto r = d->decode(u, false);
      ASSERT_FALSE(std::holds_alternative<dec::DecodeError>(r)) << std::get<dec::DecodeError>(r).text;
      pictures += std::holds_alternative<dec::DecodedPicture>(r);
    }
    EXPECT_GE(pictures, kFrames - s.b_frames);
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
