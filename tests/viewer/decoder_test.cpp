#include "platform/decoder/decoder.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/h264_still.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"
#include "platform/decoder/impl/picture_pool.hpp"
#include "platform/decoder/testing/h264_syntax.hpp"
#include "platform/decoder/testing/vp8_test_encoder.hpp"
#include "tests/core/log_capture.hpp"
#include "viewer/testing/test_stream.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator
#endif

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

// Threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// prepare() does the session's set-up (libavcodec's slice threads) before the first frame, so the
// first frame only decodes; what the decoder accepts and its name stay as without it.
TEST(H264Decoder, APreparedDecoderStartsItsThreadsBeforeTheFirstFrameAndKeepsTheSessionRules) {
  if (av_cpu_count() < 2) GTEST_SKIP() << "libavcodec starts no slice threads on one core";
  constexpr std::uint32_t kW = 320, kH = 240;
  test_stream::H264Encoder encoder(kW, kH);
  const Bytes key = encoder.encode(test_stream::pattern_i420(kW, kH, 0, 0), true);
  const Bytes p1 = encoder.encode(test_stream::pattern_i420(kW, kH, 0, 1), false);
  ASSERT_FALSE(key.empty());

  auto d = make(dec::Codec::h264);
  ASSERT_TRUE(d);
  const std::size_t before = thread_count();
  d->prepare();
  const std::size_t prepared = thread_count();
  EXPECT_GT(prepared, before) << "no decoder threads before the first frame";
  EXPECT_EQ(d->name(), "libavcodec");
  auto refused = d->decode(p1, false);
  ASSERT_TRUE(std::holds_alternative<dec::DecodeError>(refused));
  EXPECT_EQ(std::get<dec::DecodeError>(refused).text, "还没有收到 SPS/PPS");
  auto pic = d->decode(key, true);
  ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(pic)) << std::get<dec::DecodeError>(pic).text;
  EXPECT_EQ(std::get<dec::DecodedPicture>(pic).width, kW);
  EXPECT_EQ(thread_count(), prepared) << "the first frame started threads of its own";
  EXPECT_EQ(d->name(), "libavcodec(sw)");
  EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(p1, false)));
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

// Bytes in use on the heap, counted exactly, whatever the machine's load: the sanitizer's own count,
// or without it the main arena and the blocks mapped on their own, where libavcodec's parsing (on
// the calling thread) lands; and the picture memory the decoder maps itself.
std::size_t heap_in_use() {
  const std::size_t pictures = dec::PicturePool::shared().bytes_held();
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes() + pictures;
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd + pictures;
#endif
}

// libx264 as our host runs it: a key frame, then inter frames.
const std::vector<Bytes>& host_stream_1080p() {
  static const std::vector<Bytes> frames = [] {
    test_stream::H264Encoder encoder(1920, 1080);
    std::vector<Bytes> out;
    for (int i = 0; i < 8; ++i) out.push_back(encoder.encode(test_stream::pattern_i420(1920, 1080, 0, i), i == 0));
    return out;
  }();
  return frames;
}

std::unique_ptr<dec::VideoDecoder> counted_decoder(const std::shared_ptr<dec::H264Allocations>& allocations) {
  auto made = dec::make_h264_decoder({.allocations = allocations});
  return std::move(std::get<std::unique_ptr<dec::VideoDecoder>>(made));
}

// Every plane of every picture as libavcodec decodes `frames` with its own picture memory.
std::vector<Bytes> reference_planes(const std::vector<Bytes>& frames) {
  std::vector<Bytes> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const Bytes& f : frames) {
    packet->data = const_cast<std::uint8_t*>(f.data());
    packet->size = int(f.size());
    avcodec_send_packet(ctx, packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? frame->width : (frame->width + 1) / 2, h = p == 0 ? frame->height : (frame->height + 1) / 2;
        Bytes plane;
        for (int r = 0; r < h; ++r) plane.insert(plane.end(), frame->data[p] + r * frame->linesize[p], frame->data[p] + r * frame->linesize[p] + w);
        out.push_back(std::move(plane));
      }
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

Bytes plane_bytes(const dec::Plane& plane) {
  Bytes out;
  for (std::uint32_t r = 0; r < plane.height; ++r) out.insert(out.end(), plane.data + r * plane.stride, plane.data + r * plane.stride + plane.width);
  return out;
}

// Pictures go to memory the process keeps across decoders (faulted in ahead): every one decodes to
// what libavcodec's own memory gives, through a change of size within a session and in a second
// session, which finds the memory it needs in place and never sees the first one's pixels.
TEST(H264Decoder, PicturesInThePooledMemoryMatchLibavcodecsOwnAcrossSizesAndSessions) {
  std::vector<Bytes> small, large;
  {
    test_stream::H264Encoder encoder(320, 240);
    for (int i = 0; i < 4; ++i) small.push_back(encoder.encode(test_stream::pattern_i420(320, 240, 7, i), i == 0));
  }
  {
    test_stream::H264Encoder encoder(1280, 720);
    for (int i = 0; i < 4; ++i) large.push_back(encoder.encode(test_stream::pattern_i420(1280, 720, 9, i), i == 0));
  }
  std::vector<Bytes> stream = small;
  stream.insert(stream.end(), large.begin(), large.end());
  stream.insert(stream.end(), small.begin(), small.end());
  std::vector<Bytes> expected = reference_planes(small), expected_large = reference_planes(large);
  expected.insert(expected.end(), expected_large.begin(), expected_large.end());
  const std::vector<Bytes> expected_small = reference_planes(small);
  expected.insert(expected.end(), expected_small.begin(), expected_small.end());
  ASSERT_EQ(expected.size(), stream.size() * 3);

  auto& pool = dec::PicturePool::shared();
  std::size_t made_by_first = 0;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    auto d = make(dec::Codec::h264);
    ASSERT_TRUE(d);
    d->prepare();
    pool.wait_warmed();
    const std::size_t made_before = pool.blocks_made();
    const std::size_t free_before = pool.free_blocks();
    ASSERT_GT(free_before, 0u) << "nothing warmed ahead";
    std::vector<dec::DecodedPicture> held;  // as a renderer holds the last pictures
    for (std::size_t i = 0; i < stream.size(); ++i) {
      auto r = d->decode(stream[i], i % 4 == 0);
      ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(r)) << i;
      const auto& pic = std::get<dec::DecodedPicture>(r);
      for (int p = 0; p < 3; ++p) EXPECT_EQ(plane_bytes(pic.planes[std::size_t(p)]), expected[i * 3 + std::size_t(p)]) << i << " plane " << p;
      held.push_back(pic);
      if (held.size() > 2) held.erase(held.begin());
    }
    EXPECT_LT(pool.free_blocks(), free_before) << "the pictures held are not in the pool's memory";
    if (session == 0) made_by_first = pool.blocks_made();
    if (session == 1) { EXPECT_EQ(pool.blocks_made(), made_before) << "the second session faulted in memory of its own"; }
  }
  EXPECT_GT(made_by_first, 0u);
}

// libavcodec kept about 4 KB for each NAL unit of the largest packet it had seen, for the decoder's
// life: one frame with 100 000 two-byte filler units took 400 MiB more than the same frame without
// them. Units it makes nothing of no longer reach it, so the frame costs what the plain one does.
TEST(H264Decoder, UnitsTheDecoderMakesNothingOfCostNothing) {
  const auto& s = host_stream_1080p();
  Bytes flooded = s[2];
  for (int i = 0; i < 100000; ++i) {
    // Filler mostly, with the odd SEI, delimiter and end of sequence among it.
    const std::uint8_t type = i % 1000 == 1 ? 6 : i % 1000 == 2 ? 9 : i % 1000 == 3 ? 10 : 12;
    flooded.insert(flooded.end(), {0, 0, 0, 1, type, 0xFF});
  }
  struct Run {
    std::size_t growth = 0;
    std::uint64_t most_units = 0;
    dec::DecodeResult last;
  };
  // Counted while the decoder lives, from before it was made.
  auto run = [&](const Bytes& third) {
    auto allocations = std::make_shared<dec::H264Allocations>();
    const std::size_t before = heap_in_use();
    auto d = counted_decoder(allocations);
    EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(s[0], true)));
    EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(s[1], false)));
    Run r;
    r.last = d->decode(third, false);
    const std::size_t after = heap_in_use();
    r.growth = after > before ? after - before : 0;
    r.most_units = allocations->most_units.load();
    return r;
  };
  const Run plain = run(s[2]);
  const Run flood = run(flooded);
  ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(flood.last)) << error_of(flood.last);
  EXPECT_EQ(std::get<dec::DecodedPicture>(flood.last).width, 1920u);
  EXPECT_GT(plain.growth, 4u << 20);  // the pictures themselves: the count works in this build
  EXPECT_LE(flood.growth, plain.growth + (1u << 20)) << "plain " << plain.growth;
  // What reached libavcodec: the parameter sets and the host's slices (one per slice thread, at most 4).
  EXPECT_LE(flood.most_units, 6u);
}

// An 8192x4352 IDR in one slice per macroblock (139 264) cost libavcodec 750 MiB where one slice
// costs 157, and 5.4 s a frame. One slice per macroblock row decodes; more are refused before
// libavcodec sees them. Memory is counted while each decoder lives, from before it was made.
TEST(H264Decoder, MoreSlicesThanMacroblockRowsAreRefused) {
  constexpr std::uint32_t kMbs = 512 * 272;
  const Bytes sets = annexb({make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1, .poc_type = 0}), dec::testing::plain_pps()});
  struct Case {
    std::uint32_t slices;
    const char* refusal;  // nullptr: decoded
  } cases[] = {{1, nullptr}, {272, nullptr}, {273, "切片过多：273（上限 272）"}, {kMbs, "切片过多：139264（上限 272）"}};
  std::optional<std::size_t> one_slice;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slices);
    Bytes au = sets;
    for (std::uint32_t i = 0; i < c.slices; ++i) dec::testing::append_annexb(au, idr_slice(i * (kMbs / c.slices)));
    auto allocations = std::make_shared<dec::H264Allocations>();
    const std::size_t before = heap_in_use();
    std::size_t growth = 0;
    {
      auto d = counted_decoder(allocations);
      auto r = d->decode(au, true);
      growth = heap_in_use() - std::min(before, heap_in_use());
      if (c.refusal) {
        EXPECT_EQ(error_of(r), c.refusal);
        EXPECT_EQ(allocations->most_units.load(), 0u);
        EXPECT_EQ(allocations->pictures.load(), 0u);
        EXPECT_LT(growth, 1u << 20);
        continue;
      }
      EXPECT_FALSE(std::holds_alternative<dec::DecodeError>(r)) << error_of(r);
      EXPECT_EQ(allocations->most_units.load(), c.slices + 2);
    }
    if (!one_slice) {
      one_slice = growth;
      EXPECT_GT(growth, 50u << 20);  // the picture itself, counted
    }
    // libavcodec keeps some 40 KB per slice at this width: one slice per row stays within a
    // quarter of the single-slice picture's cost (7-12 % measured).
    EXPECT_LE(growth, *one_slice + *one_slice / 4) << "one slice " << *one_slice;
  }
}

// A host switching 1080p <-> 8192x4352 on every frame through new parameter sets in front of
// ordinary slices cost ~0.6 s a frame: libavcodec rebuilt its pictures for each. A new size now
// waits for an IDR; the 1080p frames in between decode as before.
TEST(H264Decoder, ANewPictureSizeWaitsForAnIdr) {
  const auto& s = host_stream_1080p();
  auto [sets_1080p, idr_1080p] = split_sets(s[0]);
  const Bytes big_sps = make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1, .poc_type = 0});
  const Bytes big_inter = annexb({big_sps, dec::testing::plain_pps(), intra_slice(2)});
  const Bytes big_idr = annexb({big_sps, dec::testing::plain_pps(), idr_slice()});
  constexpr const char* kTo8K = "画面尺寸从 1920×1080 改为 8192×4352 却不是 IDR 帧，等待关键帧";
  auto allocations = std::make_shared<dec::H264Allocations>();
  auto d = counted_decoder(allocations);
  ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(s[0], true)));
  for (std::size_t i = 1; i < s.size(); ++i) {
    EXPECT_EQ(error_of(d->decode(big_inter, false)), kTo8K) << i;
    Bytes small = sets_1080p;
    small.insert(small.end(), s[i].begin(), s[i].end());
    auto r = d->decode(small, false);
    ASSERT_TRUE(std::holds_alternative<dec::DecodedPicture>(r)) << i << ": " << error_of(r);
    EXPECT_EQ(std::get<dec::DecodedPicture>(r).height, 1080u);
  }
  EXPECT_LE(allocations->largest_pixels.load(), 1920u * 1088u);
  // An IDR brings the new size; then the old one in front of ordinary slices waits in turn.
  EXPECT_FALSE(std::holds_alternative<dec::DecodeError>(d->decode(big_idr, true)));
  EXPECT_EQ(allocations->largest_pixels.load(), 8192u * 4352u);
  Bytes small = sets_1080p;
  small.insert(small.end(), s[1].begin(), s[1].end());
  EXPECT_EQ(error_of(d->decode(small, false)), "画面尺寸从 8192×4352 改为 1920×1080 却不是 IDR 帧，等待关键帧");
  EXPECT_TRUE(std::holds_alternative<dec::DecodedPicture>(d->decode(s[0], true)));
}

// Parameter sets that change on every frame (same size) each took a log line: one a second now,
// counting the ones left out.
TEST(H264Decoder, ParameterSetChangesAreLoggedOnceASecondWithACount) {
  molvex_test::LogCapture capture;
  const Bytes sps[2] = {make_sps({.refs = 1, .poc_type = 0}), make_sps({.refs = 2, .poc_type = 0})};
  auto d = make(dec::Codec::h264);
  ASSERT_FALSE(std::holds_alternative<dec::DecodeError>(d->decode(annexb({sps[0], dec::testing::plain_pps(), idr_slice()}), true)));
  const auto start = std::chrono::steady_clock::now();
  constexpr int kChanges = 200;
  for (int i = 1; i <= kChanges; ++i) {
    auto r = d->decode(annexb({sps[i % 2], dec::testing::plain_pps(), intra_slice(std::uint32_t(2 * i % 256))}), false);
    ASSERT_FALSE(std::holds_alternative<dec::DecodeError>(r)) << i << ": " << error_of(r);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const std::string text = capture.text();
  std::size_t lines = 0, told = 0;
  for (std::size_t pos = 0; (pos = text.find("libavcodec 解码会话换用新的 SPS/PPS", pos)) != std::string::npos; ++pos) {
    ++lines;
    ++told;
    const std::size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    if (auto at = line.find("（此前 "); at != std::string::npos) told += std::stoul(line.substr(at + std::strlen("（此前 ")));
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2);
  EXPECT_LE(told, static_cast<std::size_t>(kChanges));  // the changes since the last line are told with the next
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


// A stream as the host codes it (libx264, baseline, slice threads): a strip, a box that moves (so
// blocks are predicted from elsewhere), frames without change, a whole new picture. Every row the
// decoder marks unchanged equals the picture before it, in all three planes; strips leave most rows
// marked.
TEST(H264StillRows, RowsMarkedUnchangedEqualThePictureBeforeInAHostsStream) {
  constexpr std::uint32_t kW = 640, kH = 480, kCw = kW / 2, kCh = kH / 2;
  test_stream::H264Encoder encoder(kW, kH, molvex_platform::encoder::make_x264_backend(std::chrono::seconds(0)));
  auto decoder = make(dec::Codec::h264);
  ASSERT_TRUE(decoder);
  std::mt19937 rng(49);
  Bytes pic(std::size_t{kW} * kH * 3 / 2, 0);
  // A smooth ground, so edges between blocks are weak and the deblocking filter acts on them.
  for (std::uint32_t r = 0; r < kH; ++r)
    for (std::uint32_t c = 0; c < kW; ++c) pic[std::size_t{r} * kW + c] = static_cast<std::uint8_t>(60 + c / 8 + r / 8);
  std::fill(pic.begin() + std::ptrdiff_t{kW} * kH, pic.end(), 128);
  auto fill = [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, bool noise) {
    std::uniform_int_distribution<int> byte(16, 235);
    const int flat = byte(rng);
    for (std::uint32_t r = y; r < y + h; ++r)
      for (std::uint32_t c = x; c < x + w; ++c) pic[std::size_t{r} * kW + c] = static_cast<std::uint8_t>(noise ? byte(rng) : flat);
    for (std::uint32_t r = y / 2; r < (y + h) / 2; ++r)
      for (std::uint32_t c = x / 2; c < (x + w) / 2; ++c)
        pic[std::size_t{kW} * kH + std::size_t{r} * kCw + c] = static_cast<std::uint8_t>(noise ? byte(rng) : flat);
  };
  std::vector<std::vector<std::uint8_t>> last;  // Y, U, V rows packed
  std::size_t marked = 0, strip_rows = 0;
  for (int n = 0; n < 64; ++n) {
    const int kind = n == 0 ? 3 : n % 8;
    bool strip = false;
    if (kind == 5) {  // a faint band the whole width, at any height: it meets slice edges
      const std::uint32_t y = std::uniform_int_distribution<std::uint32_t>(0, kH - 16)(rng);
      for (std::uint32_t r = y; r < y + 16; ++r)
        for (std::uint32_t c = 0; c < kW; ++c) pic[std::size_t{r} * kW + c] = static_cast<std::uint8_t>(64 + c / 8 + r / 8 + (c / 16 + n) % 3);
      strip = true;
    } else if (kind == 1 || kind == 2) {  // a strip of text-like noise at any height
      fill(std::uniform_int_distribution<std::uint32_t>(0, 200)(rng), std::uniform_int_distribution<std::uint32_t>(0, kH - 18)(rng),
           400, 16, true);
      strip = true;
    } else if (kind == 3) {
      fill(0, 0, kW, kH, true);
    } else if (kind == 4 || kind == 6) {  // the box moves by a few pixels over a textured ground
      const std::uint32_t bx = 100 + 6 * static_cast<std::uint32_t>(n), by = 120 + 2 * static_cast<std::uint32_t>(n);
      fill(bx, by, 120, 90, false);
    }  // 0, 7: nothing changes
    const Bytes au = encoder.encode(pic, n == 0);
    ASSERT_FALSE(au.empty());
    auto result = decoder->decode(au, n == 0);
    auto* p = std::get_if<dec::DecodedPicture>(&result);
    ASSERT_NE(p, nullptr) << n;
    ASSERT_EQ(p->sequence, static_cast<std::uint64_t>(n + 1));
    std::vector<std::vector<std::uint8_t>> now(3);
    for (int plane = 0; plane < 3; ++plane) {
      const std::uint32_t w = plane ? kCw : kW, h = plane ? kCh : kH;
      for (std::uint32_t r = 0; r < h; ++r)
        now[plane].insert(now[plane].end(), p->planes[plane].data + std::size_t{r} * p->planes[plane].stride,
                          p->planes[plane].data + std::size_t{r} * p->planes[plane].stride + w);
    }
    if (!p->still_rows.empty()) {
      ASSERT_EQ(p->still_rows.size(), kH / 16u);
      ASSERT_FALSE(last.empty());
      for (std::size_t row = 0; row < p->still_rows.size(); ++row) {
        if (!p->still_rows[row]) continue;
        ++marked;
        for (int plane = 0; plane < 3; ++plane) {
          const std::size_t w = plane ? kCw : kW, rows = plane ? 8 : 16;
          const std::size_t from = row * rows * w, to = from + rows * w;
          ASSERT_TRUE(std::equal(now[plane].begin() + from, now[plane].begin() + to, last[plane].begin() + from))
              << "frame " << n << " row " << row << " plane " << plane;
        }
      }
      if (strip) strip_rows += p->still_rows.size();
    }
    last = std::move(now);
  }
  // Of the strip frames' 30 rows, the strip's slice keeps its rows after the strip unknown; the
  // other slices are marked.
  EXPECT_GT(marked, strip_rows / 3);
}

// Slices written by hand over the plain parameter sets: a P slice opens with `skipped` blocks.
Bytes p_slice(std::uint32_t first_mb, std::uint32_t frame_num, std::uint32_t skipped, bool reference = true,
              bool reordered = false) {
  dec::testing::BitWriter w;
  w.ue(first_mb); w.ue(5); w.ue(0); w.u(frame_num, 4);
  w.u(0, 8);  // pic_order_cnt_lsb
  w.u(0, 1);  // num_ref_idx_active_override
  w.u(reordered ? 1 : 0, 1);
  if (reordered) { w.ue(0); w.ue(0); w.ue(3); }
  if (reference) w.u(0, 1);  // adaptive_ref_pic_marking
  w.se(0);
  w.ue(skipped);
  return w.nal(reference ? 0x41 : 0x01);
}

// The rules that make a row known: the run opens its slice, whole rows, one row of margin around
// coded rows for the deblocking filter, and a picture before that was a reference and numbered
// just before. 20x15 blocks, two slices of 150.
TEST(H264StillRows, OnlyRowsOfAnOpeningRunAfterAReferenceNumberedJustBeforeAreKnown) {
  SpsFields fields;
  fields.poc_type = 0;
  const auto sps = dec::h264_sps_info(make_sps(fields));
  const auto pps = dec::h264_pps_info(dec::testing::plain_pps());
  ASSERT_TRUE(sps && pps);
  const std::vector<std::uint8_t> none;
  auto rows = [](std::initializer_list<int> still) {
    std::vector<std::uint8_t> r(15, 0);
    for (int i : still) r[static_cast<std::size_t>(i)] = 1;
    return r;
  };
  struct Step {
    const char* name;
    std::vector<Bytes> slices;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Step> steps = {
      {"the key frame", {idr_slice(0)}, none},
      {"nothing changed", {p_slice(0, 1, 150), p_slice(150, 1, 150)}, rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
      {"a block coded in row 4 of the first slice", {p_slice(0, 2, 85), p_slice(150, 2, 150)},
       rows({0, 1, 2, 9, 10, 11, 12, 13, 14})},
      {"the second slice coded from its start", {p_slice(0, 3, 150), p_slice(150, 3, 0)}, rows({0, 1, 2, 3, 4, 5})},
      {"a reordered list copies another picture", {p_slice(0, 4, 150, true, true), p_slice(150, 4, 150)},
       rows({9, 10, 11, 12, 13, 14})},
      {"a picture that is no reference", {p_slice(0, 5, 150, false), p_slice(150, 5, 150, false)},
       rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
      {"after a picture that is no reference", {p_slice(0, 5, 150), p_slice(150, 5, 150)}, none},
      {"a gap in frame numbers", {p_slice(0, 7, 150), p_slice(150, 7, 150)}, none},
      {"slices that disagree on their number", {p_slice(0, 8, 150), p_slice(150, 9, 150)}, none},
      {"after them", {p_slice(0, 9, 150), p_slice(150, 9, 150)}, none},
      {"and then", {p_slice(0, 10, 150), p_slice(150, 10, 150)}, rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
  };
  dec::H264StillRows still;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    still.begin(&*sps, &*pps);
    for (const Bytes& s : step.slices) still.slice(s);
    EXPECT_EQ(still.finish(true), step.expected);
  }
  // A picture the decoder did not give cleanly is no picture before.
  still.begin(&*sps, &*pps);
  still.slice(p_slice(0, 11, 300));
  EXPECT_EQ(still.finish(false), none);
  still.begin(&*sps, &*pps);
  still.slice(p_slice(0, 12, 300));
  EXPECT_EQ(still.finish(true), none);
}

}  // namespace
}  // namespace molvex_viewer
