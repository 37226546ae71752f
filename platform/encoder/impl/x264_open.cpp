#include "x264_open.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string_view>

#include "core/base/log.hpp"
#include "core/base/usable_cores.hpp"
#include "frame_qp.hpp"

namespace molvex_platform::encoder {

namespace {

constexpr std::string_view kX264OpenLog = "molvex_platform::encoder";

void log_from_x264(void*, int level, const char* format, va_list args) {
  if (level > X264_LOG_WARNING) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (level == X264_LOG_ERROR) {
    molvex_core::log::error(kX264OpenLog, "[encoder] libx264: {}", line);
  } else {
    molvex_core::log::warn(kX264OpenLog, "[encoder] libx264: {}", line);
  }
}

}  // namespace

unsigned direct_slice_threads() { return std::clamp(molvex_core::usable_cores(), 1u, 4u); }

void free_for_x264(void* data) { std::free(data); }

std::variant<X264Handle, CreateFailure> open_x264(const X264Shape& shape) {
  x264_param_t param;
  // ultrafast: about 5 ms per 1080p frame where veryfast takes 10-13 ms, at the same bit rate;
  // the real-time budget at 60 fps is 16 ms and the encoder shares the cores with capture.
  // zerolatency: no frame delay, slice threads.
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    return CreateFailure{-EINVAL, "libx264 预设无效"};
  }
  param.i_width = int(shape.width);
  param.i_height = int(shape.height);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = int(shape.fps);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;  // time stamps in microseconds
  param.i_timebase_den = 1'000'000;
  // Rate control by the frame rate, not by time stamps: with them libx264 holds every frame back
  // until the next one arrives, to learn its duration.
  param.b_vfr_input = 0;
  param.i_bframe = 0;
  param.b_open_gop = 0;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  param.vui.b_fullrange = 0;
  // Every frame brings its quantiser, and libx264 codes every block of it at that one: a
  // constant quantiser, so it keeps no half-size copy of the frames and estimates no cost. The
  // quantisers it takes are clipped to those its frame kinds get from the constant: the widest
  // factors between the kinds make that range kMinQp-kMaxQp.
  param.rc.i_rc_method = X264_RC_CQP;
  param.rc.i_qp_constant = FrameQp::kMinQp + 20;
  param.rc.f_ip_factor = 10.0f;
  param.rc.f_pb_factor = 10.0f;
  param.rc.b_mb_tree = 0;
  // Key frames only on the first frame and on request: no interval, no scene-cut I frames. SPS
  // and PPS travel in front of every IDR.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_scenecut_threshold = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 0;
  // Slice threads, one per core and at most four: a 1080p frame took 5.2 ms on four where the
  // default of 1.5 per core took 7.0 on eight cores, with 10 % fewer packets, since every slice
  // costs its own header and prediction break. On two cores one slice thread took twice as long
  // a frame for the same CPU time, and on busy cores a frame waits for the share of one thread.
  param.i_threads = int(shape.threads);
  param.b_sliced_threads = 1;
  // No lookahead of any kind, and one reference frame: x264 then keeps no frames beyond the one
  // it encodes and the one it predicts from.
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.i_frame_reference = 1;
  // Per-frame hints of the blocks that did not change.
  param.analyse.b_mb_info = 1;
  param.i_log_level = X264_LOG_WARNING;
  param.pf_log = log_from_x264;
  if (x264_param_apply_profile(&param, "baseline") < 0) return CreateFailure{-EINVAL, "libx264 档次无效"};
  // libx264's slice threads start here and take the opening thread's name; they get one of their
  // own, as a kept instance outlives the session whose encoder thread opened it.
  char opener[16] = {};
  const bool named = pthread_getname_np(pthread_self(), opener, sizeof opener) == 0;
  pthread_setname_np(pthread_self(), "molvex-x264");
  x264_t* x264 = x264_encoder_open(&param);
  if (named) pthread_setname_np(pthread_self(), opener);
  if (!x264) return CreateFailure{-EINVAL, "打开 libx264 失败"};
  return X264Handle(x264);
}

}  // namespace molvex_platform::encoder
