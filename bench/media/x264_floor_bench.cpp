// What libx264 itself costs a 1080p frame by how much of it changed, under the settings the host
// could choose: the figures behind the x264 backend's parameters. Each frame is given as the
// backend gives it (every block outside the changed area flagged X264_MBINFO_CONSTANT, a per-block
// quantiser offset array (all zero) where libx264 would apply one, the quantiser named per frame).
//   change: 0 nothing (a still picture encoded again), 1 a 1024x16 strip (a ticking clock, a line
//           being typed), 2 a 1024x512 region, 3 the whole screen.
//   mode:   0 constant rate factor with adaptive quantisation at a strength too small to move a
//           block (block offsets take effect; libx264 keeps a half-size copy of every frame and
//           estimates its cost), 1 constant quantiser (no block offsets; nothing but the frame
//           itself), 2 constant rate factor without adaptive quantisation (mode 0 less the
//           variance pass), 3 and 4: mode 0 with the half-size cost estimate in one thread (the
//           calling one) or two instead of one per slice thread, 5: constant rate factor with
//           macroblock-tree at a strength too small to move a block and no adaptive quantisation
//           (libx264 then applies block offsets without its variance pass). The backend runs mode
//           1; 6 is mode 1 without the early skip test and coefficient decimation, as it runs the
//           frames that re-code still blocks (a block re-coded finer is then coded whatever its
//           residual).
//   threads: slice threads.
// Counters: wall and CPU (all of libx264's threads) per frame, bytes per frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace {

constexpr int kFloorW = 1920, kFloorH = 1080, kFloorBlocksW = kFloorW / 16, kFloorBlocksH = (kFloorH + 15) / 16;

struct FloorRect {
  int x, y, w, h;
};

FloorRect changed_area(int change) {
  switch (change) {
    case 0: return {0, 0, 0, 0};
    case 1: return {16, 16, 1024, 16};
    case 2: return {448, 284, 1024, 512};
    default: return {0, 0, kFloorW, kFloorH};
  }
}

struct FloorPicture {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t(kFloorW) * kFloorH);
  std::vector<std::uint8_t> uv = std::vector<std::uint8_t>(std::size_t(kFloorW) * kFloorH / 2, 128);
};

// A desktop-like still picture (flat areas, sharp edges, rows of glyph-sized marks) with frame
// `i`'s content in the changed area: a moving gradient and a few moving edges.
void draw_floor_picture(FloorPicture& pic, FloorRect area, int i) {
  for (int y = 0; y < kFloorH; ++y) {
    for (int x = 0; x < kFloorW; ++x) {
      std::uint8_t v = ((x / 64 + y / 32) % 2) ? 200 : 60;
      if (y % 26 < 14 && x % 9 < 7 && ((x / 9) * 7 + y / 26) % 5) v = std::uint8_t((x * 13 + y * 7) % 80);
      pic.y[std::size_t(y) * kFloorW + x] = v;
    }
  }
  for (int y = area.y; y < area.y + area.h; ++y) {
    for (int x = area.x; x < area.x + area.w; ++x) {
      double wave = std::sin(6.2832 * ((x + 6 * i) % 384) / 384);
      std::uint8_t v = std::uint8_t(128 + 100 * wave);
      if (((x + 12 * i) / 40 + y / 40) % 7 == 0) v = 235;
      pic.y[std::size_t(y) * kFloorW + x] = v;
    }
    if (y % 2) continue;
    for (int x = area.x; x < area.x + area.w; x += 2) {
      pic.uv[std::size_t(y / 2) * kFloorW + x] = std::uint8_t(128 + 50 * std::sin(6.2832 * ((x + 6 * i) % 384) / 384));
    }
  }
}

double floor_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

x264_t* open_floor_encoder(int mode, int threads) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return nullptr;
  param.i_width = kFloorW;
  param.i_height = kFloorH;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1'000'000;
  param.b_vfr_input = 0;
  param.i_bframe = 0;
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_scenecut_threshold = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 0;
  param.i_threads = threads;
  param.b_sliced_threads = 1;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.i_frame_reference = 1;
  param.analyse.b_mb_info = 1;
  param.rc.b_mb_tree = 0;
  param.i_log_level = X264_LOG_WARNING;
  if (mode == 1 || mode == 6) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 30;
    if (mode == 6) {
      param.analyse.b_fast_pskip = 0;
      param.analyse.b_dct_decimate = 0;
    }
  } else {
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 30;
    param.rc.i_aq_mode = mode == 2 || mode == 5 ? X264_AQ_NONE : X264_AQ_VARIANCE;
    param.rc.f_aq_strength = mode == 2 || mode == 5 ? 0.0f : 0.0001f;
    if (mode == 5) {
      param.rc.b_mb_tree = 1;
      param.rc.f_qcompress = 0.9999f;
    }
    if (mode == 3 || mode == 4) param.i_lookahead_threads = mode - 2;
  }
  if (x264_param_apply_profile(&param, "baseline") < 0) return nullptr;
  return x264_encoder_open(&param);
}

// Arguments: change, mode, slice threads (see the top of the file).
void BM_X264Floor(benchmark::State& state) {
  const FloorRect area = changed_area(int(state.range(0)));
  const int mode = int(state.range(1));
  x264_t* x264 = open_floor_encoder(mode, int(state.range(2)));
  if (!x264) {
    state.SkipWithError("libx264 did not open");
    return;
  }
  {
    // What libx264 made of the settings: block offsets take effect only with "aq" on.
    x264_param_t used;
    x264_encoder_parameters(x264, &used);
    state.SetLabel("aq=" + std::to_string(used.rc.i_aq_mode) + " mbtree=" + std::to_string(used.rc.b_mb_tree));
  }
  constexpr int kFloorPictures = 8;
  std::vector<FloorPicture> pics(kFloorPictures);
  for (int i = 0; i < kFloorPictures; ++i) draw_floor_picture(pics[std::size_t(i)], area, i);
  auto encode = [&](const FloorPicture& pic, std::int64_t n, bool key) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = kFloorW;
    in.img.plane[0] = const_cast<std::uint8_t*>(pic.y.data());
    in.img.plane[1] = const_cast<std::uint8_t*>(pic.uv.data());
    in.i_pts = n * 16'667;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_qpplus1 = 31;
    if (!key) {
      auto* info = static_cast<std::uint8_t*>(std::malloc(kFloorBlocksW * kFloorBlocksH));
      for (int by = 0; by < kFloorBlocksH; ++by) {
        for (int bx = 0; bx < kFloorBlocksW; ++bx) {
          const bool inside = bx * 16 < area.x + area.w && bx * 16 + 16 > area.x && by * 16 < area.y + area.h && by * 16 + 16 > area.y;
          info[by * kFloorBlocksW + bx] = inside ? 0 : X264_MBINFO_CONSTANT;
        }
      }
      in.prop.mb_info = info;
      in.prop.mb_info_free = std::free;
      if (mode != 1 && mode != 2 && mode != 6) {
        auto* offsets = static_cast<float*>(std::calloc(kFloorBlocksW * kFloorBlocksH, sizeof(float)));
        in.prop.quant_offsets = offsets;
        in.prop.quant_offsets_free = std::free;
      }
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    return x264_encoder_encode(x264, &nals, &count, &in, &out);
  };
  std::int64_t n = 0;
  encode(pics[0], n++, true);
  std::size_t bytes = 0;
  const double cpu_start = floor_cpu_seconds();
  for (auto _ : state) {
    const int size = encode(pics[std::size_t(n % kFloorPictures)], n, false);
    ++n;
    if (size < 0) {
      state.SkipWithError("libx264 failed a frame");
      break;
    }
    bytes += std::size_t(size);
  }
  const double frames = double(std::max<std::int64_t>(n - 1, 1));
  state.counters["cpu_ms_per_frame"] = (floor_cpu_seconds() - cpu_start) * 1000.0 / frames;
  state.counters["bytes_per_frame"] = double(bytes) / frames;
  x264_encoder_close(x264);
}

BENCHMARK(BM_X264Floor)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6}, {1, 2, 4}})
    ->ArgNames({"change", "mode", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace
