/*
 * Wraps a platform H.264 session as the host's encoder. create prefers a hardware session and
 * falls back to software, and the session's output callback turns each encoded sample into an
 * Annex B EncodedFrame for the sink. An OutputContext shared with the callback carries the epoch,
 * size and sink, plus the last output seen for the frame trace. encode rebuilds the whole state
 * when the frame size changes, converts capture times to microseconds from the epoch and writes a
 * trace line when tracing is on.
 */
#include "media/video_encoder.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/base/frame_trace.hpp"
#include "core/base/log.hpp"
#include "media/annexb.hpp"
#include "media/callback_guard.hpp"

namespace molvex_media {

namespace enc = molvex_platform::encoder;

namespace {

constexpr std::string_view kVideoEncoderLog = "molvex_media::encoder";
// Four-byte Annex B start code put before each parameter set.
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// What the output callback reads; fixed for the life of one session.
struct OutputContext {
  MonoTime epoch;
  EncodedFrameSink sink;
  std::uint32_t width, height;
  // The last frame given out, for the frame trace: when, its size and kind.
  struct Out {
    MonoTime at{};
    std::size_t bytes = 0;
    bool key = false;
  };
  // Mutable because on_sample gets the context as const; encode clears it before each session call
  // and reads it afterwards.
  mutable Out last_out;
};

void on_sample(const OutputContext& ctx, int status, const enc::EncodedSample* sample) {
  // A failed sample is logged and dropped; the sink sees nothing for it.
  if (status != 0) {
    molvex_core::log::warn(kVideoEncoderLog, "[encoder] 编码失败 status={}", status);
    return;
  }
  if (!sample) return;  // dropped by the encoder
  EncodedFrame frame;
  // pts_us is the offset encode computed from the same epoch, so this recovers the capture instant
  // to the microsecond.
  frame.captured_at = ctx.epoch + std::chrono::microseconds(sample->pts_us);
  frame.width = ctx.width;
  frame.height = ctx.height;
  frame.key = sample->key;
  // Key frames carry each parameter set, start code first, ahead of the picture data.
  if (frame.key) {
    for (const auto& set : sample->parameter_sets) {
      frame.bytes.insert(frame.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
      frame.bytes.insert(frame.bytes.end(), set.begin(), set.end());
    }
  }
  // With no picture data nothing is delivered, even if parameter sets were already written.
  if (sample->data.empty()) return;
  if (!avcc_to_annexb(sample->data, sample->nal_length_size, frame.bytes)) {
    molvex_core::log::warn(kVideoEncoderLog, "[encoder] 输出格式异常（nal_len={}）", sample->nal_length_size);
    return;
  }
  // Recorded only while tracing, for the trace line encode writes after the session returns.
  if (molvex_core::frame_trace::enabled()) ctx.last_out = {std::chrono::steady_clock::now(), frame.bytes.size(), frame.key};
  ctx.sink(std::move(frame));
}

}  // namespace

struct EncoderState {
  // Also held by the session's callback, so the context stays valid for as long as the callback
  // holds it.
  std::shared_ptr<OutputContext> output;
  std::shared_ptr<enc::H264Backend> backend;
  MonoTime epoch;
  EncodedFrameSink sink;
  EncoderConfig config;
  std::unique_ptr<enc::H264Session> session;
  bool hardware = false;
  bool session_open = false;

  // Acts at most once per state: the first call closes the session and completes pending frames,
  // and later calls do nothing.
  void invalidate() {
    if (!session_open) return;
    session_open = false;
    session->complete_frames();
  }
};

enc::RateSettings rate_settings(std::uint32_t bitrate, std::uint32_t fps, std::uint32_t still_qp) {
  enc::RateSettings rate;
  rate.average_bps = std::min<std::uint32_t>(bitrate, 2147483647u);
  rate.expected_fps = fps;
  // The 64-bit sum keeps 1.5 times a bit rate near 2^32 from wrapping. E.g. 4,000,000 bit/s gives
  // 750,000 bytes per 1.0 s window.
  rate.limit_bytes = (std::uint64_t(bitrate) + bitrate / 2) / 8;
  rate.limit_seconds = 1.0;
  rate.still_qp = still_qp;
  return rate;
}

EncoderCreate VideoEncoder::create(const EncoderConfig& config, EncodedFrameSink sink, MonoTime epoch,
                                   std::shared_ptr<enc::H264Backend> backend) {
  auto ctx = std::make_shared<OutputContext>(OutputContext{epoch, sink, config.width, config.height});
  auto callback = [ctx](int status, const enc::EncodedSample* sample) {
    run_guarded("编码回调", nullptr, [&] { on_sample(*ctx, status, sample); });
  };
  enc::SessionSettings settings{config.width, config.height};
  auto rate = rate_settings(config.bitrate, config.fps, config.still_qp);
  bool hardware = !backend->hardware_absent();
  // Starts as a failure so that, when no hardware session is tried, the check below goes straight
  // to software.
  enc::CreateResult created = enc::CreateFailure{};
  if (hardware) {
    created = backend->create(settings, rate, true, callback);
    // Most machines have no hardware encoder: an ordinary fact, said once per backend.
    if (auto* failure = std::get_if<enc::CreateFailure>(&created); failure && backend->note_hardware_absent()) {
      molvex_core::log::info(kVideoEncoderLog, "[encoder] 硬件编码器不可用（{}），改用 {} 软件编码", failure->text,
                             backend->software_name());
    }
  }
  if (std::holds_alternative<enc::CreateFailure>(created)) {
    // A hardware failure, or no hardware attempt, leads here to a software session; a second
    // failure returns the error text instead of an encoder.
    hardware = false;
    created = backend->create(settings, rate, false, callback);
    if (auto* second = std::get_if<enc::CreateFailure>(&created)) {
      return fmt::format("创建 {} 编码器失败 {}", backend->software_name(), second->text);
    }
  }
  auto state = std::make_unique<EncoderState>();
  state->output = ctx;
  state->backend = std::move(backend);
  state->epoch = epoch;
  state->sink = std::move(sink);
  state->config = config;
  state->session = std::move(std::get<std::unique_ptr<enc::H264Session>>(created));
  state->hardware = hardware;
  state->session_open = true;
  return std::make_unique<VideoEncoder>(std::move(state));
}

EncoderCreate VideoEncoder::create(const EncoderConfig& config, EncodedFrameSink sink, MonoTime epoch) {
  return create(config, std::move(sink), epoch, enc::shared_x264_backend());
}

VideoEncoder::VideoEncoder(std::unique_ptr<EncoderState> state) : state_(std::move(state)) {}

VideoEncoder::~VideoEncoder() {
  // state_ is null in the temporary encoder whose state encode moved out, so destroying that one
  // closes nothing.
  if (state_) state_->invalidate();
}

std::optional<std::string> VideoEncoder::encode(const CapturedFrame& frame, bool force_key_frame) {
  EncoderState& s = *state_;
  if (frame.width != s.config.width || frame.height != s.config.height) {
    // The old session is completed and closed before the new one is made with the same sink, epoch
    // and backend.
    s.invalidate();
    EncoderConfig resized = s.config;
    resized.width = frame.width;
    resized.height = frame.height;
    auto rebuilt = create(resized, s.sink, s.epoch, s.backend);
    if (auto* failure = std::get_if<std::string>(&rebuilt)) return *failure;  // stays closed; next frame retries
    // Replacing state_ destroys the old state, already closed above.
    state_ = std::move(std::get<std::unique_ptr<VideoEncoder>>(rebuilt)->state_);
    molvex_core::log::info(kVideoEncoderLog, "[encoder] 分辨率变化，重建编码器 {}x{}", frame.width, frame.height);
  }
  EncoderState& now = *state_;
  std::int64_t pts_us = 0;
  // Frames captured at or before the epoch get pts 0.
  if (frame.captured_at > now.epoch) {
    pts_us = std::chrono::duration_cast<std::chrono::microseconds>(frame.captured_at - now.epoch).count();
  }
  const bool traced = molvex_core::frame_trace::enabled();
  const MonoTime start = traced ? std::chrono::steady_clock::now() : MonoTime{};
  // Cleared so the trace shows only output handed out during this call; with none, out.at stays
  // zero and the trace writes 0.
  if (traced) now.output->last_out = {};
  int status = now.session->encode(frame.pixels, pts_us, force_key_frame);
  if (traced) {
    // The frame trace: the picture's capture instant as it goes on ("cap", whole microseconds from
    // the encoder's epoch), the encode's start and end, and what came out of it meanwhile.
    namespace ft = molvex_core::frame_trace;
    const auto& out = now.output->last_out;
    ft::add(fmt::format(R"({{"e":"enc","cap":{},"start":{},"end":{},"out":{},"bytes":{},"key":{},"asked_key":{}}})",
                        ft::wall_us(now.epoch + std::chrono::microseconds(pts_us)), ft::wall_us(start),
                        ft::wall_us(std::chrono::steady_clock::now()), out.at == MonoTime{} ? 0 : ft::wall_us(out.at),
                        out.bytes, out.key, force_key_frame));
  }
  if (status != 0) return fmt::format("编码帧失败 {}", status);
  return std::nullopt;
}

void VideoEncoder::set_rate(std::uint32_t bitrate, std::uint32_t fps, std::uint32_t still_qp) {
  state_->config.bitrate = bitrate;
  state_->config.fps = fps;
  // 0 keeps the quantiser in force, e.g. set_rate(2000000, 30) keeps an earlier still_qp.
  if (still_qp != 0) state_->config.still_qp = still_qp;
  // The new config is kept even when the session refuses the limits; that refusal is only logged
  // at debug level.
  if (int status = state_->session->apply_rate(rate_settings(bitrate, fps, state_->config.still_qp)); status != 0) {
    molvex_core::log::debug(kVideoEncoderLog, "[encoder] DataRateLimits 不支持 {}", status);
  }
}

EncoderConfig VideoEncoder::config() const { return state_->config; }

std::optional<MonoTime> VideoEncoder::refine_at() const {
  // A closed session, or one with nothing to refine, gives none. Otherwise the session's
  // microsecond offset is turned back into an instant from the epoch.
  if (!state_->session_open) return std::nullopt;
  auto from = state_->session->refine_from_us();
  if (!from) return std::nullopt;
  return state_->epoch + std::chrono::microseconds(*from);
}

bool VideoEncoder::reused() const { return state_->session && state_->session->reused(); }

bool VideoEncoder::warm_up(const CapturedFrame& frame) {
  // Refused on a closed session or on a frame whose size differs from the config, since warm-up
  // never rebuilds.
  if (!state_->session_open || frame.width != state_->config.width || frame.height != state_->config.height) return false;
  return state_->session->warm_up(frame.pixels);
}

std::string VideoEncoder::name() const {
  // The backend's software name is used for both kinds, with the label telling which.
  return fmt::format("{}({})", state_->backend->software_name(), state_->hardware ? "硬件" : "软件");
}

}  // namespace molvex_media
