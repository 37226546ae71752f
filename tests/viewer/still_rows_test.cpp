// Streams a hostile host could send, made from libx264's output with their slice headers rewritten:
// every row the decoder marks unchanged is the row of libavcodec's picture before, byte for byte.
// Each case holds something the still-row reader cannot follow the way libavcodec does; rows it
// cannot follow stay unknown.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"
#include "platform/decoder/testing/h264_syntax.hpp"
#include "viewer/testing/test_stream.hpp"

namespace molvex_viewer {
namespace {

namespace dec = molvex_platform::decoder;
namespace syn = molvex_platform::decoder::testing;
using test_stream::Bytes;

constexpr std::uint32_t kW = 320, kH = 240, kMbs = (kW / 16) * (kH / 16);

// libx264 as the host runs it (one reference): a key frame of noise, then a frame that changes
// every block, so each of its slices is coded from its first block.
struct Base {
  Bytes sps;
  syn::PpsFields pps;
  syn::SliceLayout layout;
  std::vector<syn::SliceHeader> key, changed;  // the slices of each
};

const Base& base() {
  static const Base b = [] {
    Base out;
    test_stream::H264Encoder encoder(kW, kH, molvex_platform::encoder::make_x264_backend(std::chrono::seconds(0)));
    std::mt19937 rng(56);
    std::uniform_int_distribution<int> byte(16, 235);
    auto noise = [&] {
      Bytes pic(std::size_t{kW} * kH * 3 / 2);
      for (auto& p : pic) p = static_cast<std::uint8_t>(byte(rng));
      return pic;
    };
    const Bytes units[2] = {encoder.encode(noise(), true), encoder.encode(noise(), false)};
    std::optional<dec::SpsInfo> info;
    for (int i = 0; i < 2; ++i) {
      for (auto unit : dec::split_annexb(units[i])) {
        const Bytes u(unit.begin(), unit.end());
        if (dec::nal_type(unit) == 7) {
          out.sps = u;
          info = dec::h264_sps_info(u);
        } else if (dec::nal_type(unit) == 8) {
          out.pps = syn::read_pps(u).value();
          out.layout = {.log2_max_frame_num = info->log2_max_frame_num,
                        .poc_type = info->poc_type,
                        .log2_max_poc_lsb = info->log2_max_poc_lsb,
                        .delta_pic_order_always_zero = info->delta_pic_order_always_zero,
                        .redundant_pic_cnt = out.pps.redundant_pic_cnt,
                        .weighted_pred = out.pps.weighted_pred,
                        .deblocking_control = out.pps.deblocking_control};
        } else if (dec::nal_type(unit) == 1 || dec::nal_type(unit) == 5) {
          (i == 0 ? out.key : out.changed).push_back(syn::read_slice(u, out.layout).value());
        }
      }
    }
    return out;
  }();
  return b;
}

// A stream being made: its parameter sets and access units.
struct Stream {
  Bytes sps;
  syn::PpsFields pps;
  syn::SliceLayout layout;
  std::vector<std::vector<syn::SliceHeader>> frames;

  std::vector<Bytes> units() const {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      Bytes au;
      if (i == 0) au = syn::annexb({sps, syn::make_pps(pps)});
      for (const auto& s : frames[i]) syn::append_annexb(au, syn::make_slice(s, layout));
      out.push_back(std::move(au));
    }
    return out;
  }
  // A P picture that skips every block: a copy of its first reference.
  void add_skipped(std::uint32_t frame_num) {
    syn::SliceHeader s;
    s.frame_num = frame_num;
    s.data = syn::skip_run(kMbs);
    frames.push_back({s});
  }
};

// The host's key frame and changed frame, then pictures that skip every block, after `change`
// had its way with the stream.
Stream stream_with(const std::function<void(Stream&)>& change) {
  Stream s{base().sps, base().pps, base().layout, {base().key, base().changed}};
  change(s);
  const std::uint32_t next = s.frames[1].front().frame_num + 1;
  for (std::uint32_t n = 0; n < 3; ++n) s.add_skipped(next + n);
  return s;
}

// A slice after the changed frame's own, from `first_mb` to the picture's end, skipping all of it.
syn::SliceHeader skipping_from(std::uint32_t first_mb) {
  syn::SliceHeader s;
  s.first_mb = first_mb;
  s.frame_num = base().changed.front().frame_num;
  s.data = syn::skip_run(kMbs - first_mb);
  return s;
}

// Where the changed frame's last slice begins, plus one: a slice from there overlaps no opening run.
std::uint32_t after_last_start() { return base().changed.back().first_mb + 1; }

struct Outcome {
  std::size_t pictures = 0, marked = 0;
  std::string stale;  // the first row marked unchanged that libavcodec changed
};

Outcome decode_and_compare(const std::vector<Bytes>& units, int threads) {
  Outcome o;
  auto made = dec::make_h264_decoder({.threads = threads});
  auto& d = std::get<std::unique_ptr<dec::VideoDecoder>>(made);
  std::vector<Bytes> last;
  for (std::size_t n = 0; n < units.size(); ++n) {
    auto result = d->decode(units[n], n == 0);
    auto* p = std::get_if<dec::DecodedPicture>(&result);
    if (!p) continue;
    ++o.pictures;
    std::vector<Bytes> now(3);
    for (int plane = 0; plane < 3; ++plane) {
      const auto& pl = p->planes[std::size_t(plane)];
      for (std::uint32_t r = 0; r < pl.height; ++r) now[plane].insert(now[plane].end(), pl.data + r * pl.stride, pl.data + r * pl.stride + pl.width);
    }
    for (std::size_t row = 0; row < p->still_rows.size() && !last.empty(); ++row) {
      if (!p->still_rows[row]) continue;
      ++o.marked;
      for (int plane = 0; plane < 3 && o.stale.empty(); ++plane) {
        const std::size_t w = plane ? kW / 2 : kW, rows = plane ? 8 : 16, from = row * rows * w, to = from + rows * w;
        if (!std::equal(now[plane].begin() + std::ptrdiff_t(from), now[plane].begin() + std::ptrdiff_t(to),
                        last[plane].begin() + std::ptrdiff_t(from))) {
          o.stale = "frame " + std::to_string(n) + " row " + std::to_string(row) + " plane " + std::to_string(plane);
        }
      }
    }
    last = std::move(now);
  }
  return o;
}

TEST(H264StillRows, RowsLibavcodecChangesAreNeverMarkedUnchangedInCraftedStreams) {
  ASSERT_GE(base().changed.size(), 2u) << "the host cuts a picture into slices";
  struct Case {
    const char* name;
    std::function<void(Stream&)> change;
  };
  const Case cases[] = {
      {"nothing changed (the host's own stream)", [](Stream&) {}},
      // libavcodec drops a redundant slice; its skip run says nothing of the picture.
      {"a redundant slice skipping the changed picture",
       [](Stream& s) {
         s.pps.redundant_pic_cnt = s.layout.redundant_pic_cnt = true;
         syn::SliceHeader redundant = skipping_from(0);
         redundant.redundant_pic_cnt = 1;
         s.frames[1].push_back(redundant);
       }},
      // slice_type 10 is none; libavcodec refuses the slice, 10 % 5 would read as P.
      {"a slice of type 10",
       [](Stream& s) {
         syn::SliceHeader t = skipping_from(after_last_start());
         t.slice_type = 10;
         s.frames[1].push_back(t);
       }},
      // With room for one reference, the long-term key frame stays and libavcodec drops each newer
      // picture: the skipped pictures after the changed one copy the key frame.
      {"a long-term key frame with one reference frame",
       [](Stream& s) {
         for (auto& slice : s.frames[0]) slice.long_term_reference = true;
       }},
      // libavcodec takes only the first slice at block 0 of a P picture.
      {"a second slice at block 0", [](Stream& s) { s.frames[1].push_back(skipping_from(0)); }},
      // Header values libavcodec refuses the slice for.
      {"a slice with QP 52",
       [](Stream& s) {
         syn::SliceHeader q = skipping_from(after_last_start());
         q.qp_delta = 52 - (26 + s.pps.pic_init_qp_minus26);
         s.frames[1].push_back(q);
       }},
      {"a slice with deblocking_filter_idc 3",
       [](Stream& s) {
         syn::SliceHeader q = skipping_from(after_last_start());
         q.deblocking_idc = 3;
         s.frames[1].push_back(q);
       }},
      {"a slice with a deblocking offset of 7",
       [](Stream& s) {
         syn::SliceHeader q = skipping_from(after_last_start());
         q.alpha_offset = 7;
         s.frames[1].push_back(q);
       }},
      {"a slice with 17 active references",
       [](Stream& s) {
         syn::SliceHeader q = skipping_from(after_last_start());
         q.ref_idx_active_minus1 = 16;
         s.frames[1].push_back(q);
       }},
      {"a slice whose run is longer than the picture",
       [](Stream& s) {
         syn::SliceHeader q = skipping_from(after_last_start());
         q.data = syn::skip_run(kMbs + 1);
         s.frames[1].push_back(q);
       }},
      // Slices that cover blocks another slice of the picture coded.
      {"a slice inside the coded part of another",
       [](Stream& s) { s.frames[1].push_back(skipping_from(after_last_start())); }},
      {"a run that reaches into the next slice",
       [](Stream& s) { s.frames[1] = {skipping_from(0), base().changed.back()}; }},
      {"two slices at the same block",
       [](Stream& s) { s.frames[1].push_back(skipping_from(base().changed.back().first_mb)); }},
      {"slices out of order",
       [](Stream& s) {
         auto& f = s.frames[1];
         f.insert(f.begin(), skipping_from(after_last_start()));
       }},
  };
  // With slice threads libavcodec stops a slice where the next begins and conceals nothing; with
  // one thread (a one-core machine) it decodes slices in turn and conceals what failed.
  for (const int threads : {4, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const Stream s = stream_with(c.change);
      const Outcome o = decode_and_compare(s.units(), threads);
      EXPECT_EQ(o.stale, "");
      EXPECT_GE(o.pictures, 2u);
      if (std::string(c.name).starts_with("nothing")) {
        EXPECT_GE(o.marked, 2u * (kH / 16)) << "the skipped pictures";
      }
    }
  }
}

// After a picture libavcodec decoded with errors, its state is not to be trusted: in a hostile
// host's stream (an IDR with errors inside a macroblock, a clean IDR, then pictures that skip every
// block) libavcodec changed a block of every skipped picture, which was marked unchanged. Nothing
// is marked after such a picture until an IDR decoded cleanly by a fresh decoding session; what
// is marked after that is libavcodec's picture before.
TEST(H264StillRows, NothingIsMarkedAfterAPictureDecodedWithErrorsUntilACleanIdr) {
  struct Corruption {
    const char* name;
    std::function<void(std::vector<bool>&)> change;
  };
  const auto flip_from = [](double where) {
    return [where](std::vector<bool>& data) {
      const auto at = static_cast<std::size_t>(static_cast<double>(data.size()) * where);
      for (std::size_t i = at; i < std::min(data.size(), at + 24); i += 3) data[i] = !data[i];
    };
  };
  const Corruption corruptions[] = {
      {"bits flipped a quarter in", flip_from(0.25)},
      {"bits flipped half way", flip_from(0.5)},
      {"cut half way", [](std::vector<bool>& data) { data.resize(data.size() / 2); }},
  };
  constexpr std::uint32_t kSkipped = 8;
  const std::uint32_t frame_nums = 1u << base().layout.log2_max_frame_num;
  for (const int threads : {4, 1}) {
    for (const Corruption& c : corruptions) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      // The corrupted IDR, skipped pictures, the clean IDR, skipped pictures.
      Stream s{base().sps, base().pps, base().layout, {base().key}};
      c.change(s.frames[0].front().data);
      for (std::uint32_t n = 1; n <= kSkipped; ++n) s.add_skipped(n % frame_nums);
      s.frames.push_back(base().key);
      for (auto& slice : s.frames.back()) slice.idr_pic_id = 1;
      for (std::uint32_t n = 1; n <= kSkipped; ++n) s.add_skipped(n % frame_nums);
      const std::vector<Bytes> units = s.units();
      const Outcome o = decode_and_compare(units, threads);
      EXPECT_EQ(o.stale, "");
      EXPECT_EQ(o.pictures, units.size());
      // Rows marked in the pictures before the clean IDR (the first kSkipped + 1 frames).
      const Outcome before = decode_and_compare({units.begin(), units.begin() + kSkipped + 1}, threads);
      EXPECT_EQ(before.marked, 0u) << "rows marked after a picture decoded with errors";
      EXPECT_GE(o.marked, (kSkipped - 1) * (kH / 16) - 2 * kSkipped) << "the skipped pictures after the clean IDR";
    }
  }
}

}  // namespace
}  // namespace molvex_viewer
