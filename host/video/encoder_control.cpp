#include "host/video/encoder_control.hpp"

#include <algorithm>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/named_thread.hpp"
#include "core/base/thread_priority.hpp"
#include "host/video/picture_policy.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kEncoderControlLog = "molvex_host::video";
using std::chrono::milliseconds;
}  // namespace

void capture_frame_callback(EncoderControl& control, molvex_media::CapturedFrame frame) {
  control.frames_captured.fetch_add(1);
  {
    std::lock_guard lock(control.slot_mutex);
    control.slot = std::move(frame);  // a frame still waiting is released unencoded
  }
  control.slot_wake.notify_all();
}

bool keyframe_due(const EncoderControl& control, std::optional<MonoTime> last_keyframe, MonoTime now) {
  bool forced = control.force_keyframe.load();
  bool requested = control.keyframe_requested.load();
  if (!last_keyframe) return forced || requested;
  auto since = now - *last_keyframe;
  if (since < milliseconds(500)) return false;
  if (forced) return true;
  if (!requested) return false;
  // A requested key frame waits as long as the last one took to send at the target rate, so a
  // viewer asking again and again cannot fill the link with key frames.
  double gap_s = static_cast<double>(control.last_keyframe_bytes.load()) * 8.0 /
                 static_cast<double>(std::max<std::uint32_t>(control.bitrate.load(), 1));
  gap_s = std::clamp(gap_s, 0.5, 3.0);
  return since >= std::chrono::duration_cast<MonoTime::duration>(std::chrono::duration<double>(gap_s));
}

void encoded_frame_sink(EncoderControl& control, FrameQueue& queue, molvex_media::EncodedFrame frame) {
  // Begun before the encoder thread took up the newest connection: a picture from while it was
  // being made.
  if (control.connections_taken.load() != control.connection->count()) return;
  frame.encoded_at = control.now();
  if (frame.key) {
    control.keyframes.fetch_add(1);
    control.last_keyframe_bytes.store(frame.bytes.size());
  }
  // Never waits. The encoder thread encodes only while the queue has room, so a frame finds it
  // full only where an encoder gave more frames than one encode may: dropped, the stream cannot be
  // decoded on from it, and restarts from a key frame.
  if (!queue.try_push(std::move(frame))) control.force_keyframe.exchange(true);
}

namespace {

struct EncoderThreadState {
  std::optional<molvex_media::CapturedFrame> last_frame;  // the newest grab
  bool new_grab = false;                                  // not yet encoded nor kept
  std::optional<MonoTime> last_encode;
  std::optional<MonoTime> last_keyframe;
  std::unique_ptr<molvex_media::VideoEncoder> encoder;
  // Its one-time work is done: a picture encoded, a warm-up, or an earlier session's.
  bool warm = false;
  std::optional<MonoTime> first_for;  // the connection whose first picture is still to be encoded
  MonoTime first_woke{};              // when this thread took that connection up
};

// The encoder, made from the capture's size before its first frame; warmed up at once when no
// viewer has connected yet.
struct MakeEarly {
  std::uint32_t width = 0, height = 0;
  bool warm_up = false;
};

MonoTime::duration frame_interval(const EncoderControl& control) {
  return std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(1)) /
         std::max<std::uint32_t>(control.fps.load(), 1);
}

void encoder_loop(EncoderControl& control, const std::shared_ptr<FrameQueue>& queue,
                  const std::shared_ptr<molvex_platform::encoder::H264Backend>& backend) {
  EncoderThreadState st;
  auto control_ref = &control;
  auto make_encoder = [&](std::uint32_t width, std::uint32_t height) {
    molvex_media::EncoderConfig config{width, height, control.bitrate.load(), control.fps.load(), control.still_qp.load()};
    auto sink = [control_ref, queue](molvex_media::EncodedFrame out) {
      encoded_frame_sink(*control_ref, *queue, std::move(out));
    };
    auto created = backend ? molvex_media::VideoEncoder::create(config, sink, control.now(), backend)
                           : molvex_media::VideoEncoder::create(config, sink, control.now());
    if (auto* error = std::get_if<std::string>(&created)) {
      molvex_core::log::error(kEncoderControlLog, "[video] 创建编码器失败 {}", *error);
      control.pipeline_error.set(*error);
      return false;
    }
    st.encoder = std::move(std::get<std::unique_ptr<molvex_media::VideoEncoder>>(created));
    st.warm = st.encoder->reused();
    molvex_core::log::info(kEncoderControlLog, "[video] 编码器 {} {}x{} {}bps {}fps{}", st.encoder->name(), config.width,
                           config.height, config.bitrate, config.fps, st.warm ? "（沿用上次会话的编码器）" : "");
    control.encoder_name.set(st.encoder->name());
    return true;
  };
  while (true) {
    molvex_media::CapturedFrame frame;
    std::optional<MakeEarly> early;
    {
      std::unique_lock lock(control.slot_mutex);
      while (true) {
        if (control.stop.load()) return;
        if (auto mark = control.take_connection()) {
          // The key frames made so far never reached the viewer: they do not hold the next one
          // back by the 500 ms spacing.
          st.last_keyframe.reset();
          st.first_for = mark;
          st.first_woke = control.now();
        }
        // Four frames wait for the sender: nothing is encoded (a frame encoded now could only be
        // dropped, and the viewer would lose what it holds until a key frame). The newest grab
        // stays in the mailbox; once the sender takes a frame, it is encoded and carries every
        // change since the picture encoded last.
        if (!queue->has_room()) {
          control.slot_wake.wait_for(lock, milliseconds(100));
          continue;
        }
        if (control.slot) {
          st.last_frame = std::move(*control.slot);  // a grab not chosen now is kept as the newest
          control.slot.reset();
          st.new_grab = true;
        }
        const auto now = control.now();
        const auto choice = next_picture(PictureInputs{
            .now = now,
            .frame_interval = frame_interval(control),
            .newest = st.last_frame ? std::optional(st.last_frame->captured_at) : std::nullopt,
            .new_grab = std::exchange(st.new_grab, false),
            .before_connection = control.idle_until_connected.load() && control.connection->count() == 0,
            .encoder_warm = st.warm,
            .first_for = st.first_for,
            .last_encode = st.last_encode,
            .refine_at = st.encoder ? st.encoder->refine_at() : std::nullopt,
            .keyframe_due = keyframe_due(control, st.last_keyframe, now),
        });
        if (auto* wait = std::get_if<WaitUntil>(&choice)) {
          if (const std::uint64_t size = st.encoder ? 0 : control.capture_size.load()) {
            // The capture's size is known before its first frame: the encoder is made meanwhile
            // rather than after it (opening libx264 takes 0.1-0.4 s on a loaded machine).
            early = MakeEarly{static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size),
                              control.idle_until_connected.load() && control.connection->count() == 0};
            break;
          }
          const auto left = wait->at ? *wait->at - now : MonoTime::duration(kStillRepeat);
          control.slot_wake.wait_for(lock, std::clamp<MonoTime::duration>(left, milliseconds(1), kStillRepeat));
          continue;
        }
        frame = *st.last_frame;
        if (std::holds_alternative<SendLastAgain>(choice)) frame.captured_at = now;
        break;
      }
    }

    if (early) {
      if (!make_encoder(early->width, early->height)) return;
      if (early->warm_up && !st.warm) {
        // Its first frame faults in libx264's memory (50-250 ms on a busy machine): done at once on
        // a blank picture rather than on the first grab, which may come late enough that the
        // viewer connects meanwhile and its first picture waits for this one. The warm-up gives
        // nothing out and teaches the rate nothing (a blank key frame would make the first real
        // one look cheap). An encoder that cannot warms up on the first grab instead.
        auto blank = std::make_shared<molvex_platform::capture::PixelBuffer>(early->width, early->height);
        if (st.encoder->warm_up({blank, control.now(), early->width, early->height})) st.warm = true;
      }
      continue;
    }

    // An encoder's first frame is a key frame, made early or now.
    const bool first_of_encoder = !st.last_encode;
    if (!st.encoder && !make_encoder(frame.width, frame.height)) return;
    if (control.reconfigure.exchange(false)) {
      st.encoder->set_rate(control.bitrate.load(), control.fps.load(), control.still_qp.load());
    }

    auto configured = st.encoder->config();
    auto now = control.now();
    bool key = frame.width != configured.width || first_of_encoder || frame.height != configured.height ||
               keyframe_due(control, st.last_keyframe, now);
    if (key) {
      control.force_keyframe.exchange(false);
      control.keyframe_requested.exchange(false);
      st.last_keyframe = now;
    }
    // The first frame encoded after the connection, whichever way it was chosen.
    const auto first_for = std::exchange(st.first_for, std::nullopt);
    const MonoTime encode_start = control.now();
    if (auto error = st.encoder->encode(frame, key)) {
      molvex_core::log::warn(kEncoderControlLog, "[video] 编码失败 {}", *error);
      continue;
    }
    control.frames_encoded.fetch_add(1);
    st.last_encode = control.now();
    st.warm = true;
    if (first_for) {
      // Where the first picture's time goes between the connection and the sender.
      using Ms = std::chrono::duration<double, std::milli>;
      molvex_core::log::debug(kEncoderControlLog,
                              "[video] 连接后首帧：抓屏 {:+.0f}ms（相对连接），编码完 {:.0f}ms，关键帧 {}（编码线程得知 {:.0f}ms，"
                              "开始编码 {:.0f}ms）",
                              Ms(frame.captured_at - *first_for).count(), Ms(*st.last_encode - *first_for).count(), key,
                              Ms(st.first_woke - *first_for).count(), Ms(encode_start - *first_for).count());
    }
  }
}

}  // namespace

void encoder_thread_main(std::shared_ptr<EncoderControl> control, std::shared_ptr<FrameQueue> queue,
                         std::shared_ptr<molvex_platform::encoder::H264Backend> backend) {
  // Before the encoder exists: the encoder's own threads start with this thread's priority and slice.
  molvex_core::raise_thread_priority(molvex_core::kMediaThreadNice);
  molvex_core::request_thread_slice(molvex_core::kEncoderSlice);
  // The sender's taking a frame from a full queue wakes the thread waiting for room.
  queue->on_room([control] { control->wake(); });
  // The encoder (and its flush into the queue) is released inside the guard, before the thread ends.
  molvex_media::run_guarded("编码线程", &control->pipeline_error,
                            [&] { encoder_loop(*control, queue, backend); });
  queue->on_room(nullptr);
}

}  // namespace molvex_host
