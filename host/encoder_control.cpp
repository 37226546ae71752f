#include "host/encoder_control.hpp"

#include <algorithm>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/named_thread.hpp"
#include "core/base/thread_priority.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kEncoderControlLog = "molvex_host::video";
using std::chrono::milliseconds;
// How long the first frame after connecting waits for a new grab before an older picture is sent
// instead (with its own capture instant): the capture grabs a still screen once a second anyway.
constexpr milliseconds kFreshFrameWait{1500};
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
  // Begun before the encoder thread saw the connection: a picture from while it was being made.
  if (control.keyframes_unseen.load()) return;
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
  std::optional<molvex_media::CapturedFrame> last_frame;
  std::optional<MonoTime> last_encode;
  std::optional<MonoTime> last_keyframe;
  std::unique_ptr<molvex_media::VideoEncoder> encoder;
  bool made_early = false;  // made before the first frame, which is then its first (a key frame)
  // The encoder took over one warmed by an earlier session: no frame needs encoding before the
  // connection to do its one-time work.
  bool warm = false;
  // Just connected: the next frame encoded is the first the viewer sees, and must be recent.
  std::optional<MonoTime> fresh_after;
  MonoTime fresh_wait_end;
  std::optional<MonoTime> first_for;  // the connection instant the frame being encoded is the first picture of
  MonoTime first_woke{};               // when this thread saw that connection
};

// Whether a frame may be the first one a viewer that connected at `mark` sees: grabbed at most one
// frame interval before it. By when the grab began, not when it was handed over: a slow grab (the
// first of a capture) that began before the connection shows the screen from before it.
bool recent_enough(const EncoderControl& control, MonoTime mark, const molvex_media::CapturedFrame& frame) {
  auto interval = std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(1)) /
                  std::max<std::uint32_t>(control.fps.load(), 1);
  return frame.captured_at + interval >= mark;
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
    std::uint64_t early_size = 0;
    bool warm_up = false;  // the early encoder is cold and no viewer has connected yet
    {
      std::unique_lock lock(control.slot_mutex);
      bool have = false;
      while (!have) {
        if (control.stop.load()) return;
        if (control.keyframes_unseen.exchange(false)) {
          st.last_keyframe.reset();
          st.fresh_after = control.connect_mark;
          if (st.fresh_after) st.fresh_wait_end = *st.fresh_after + kFreshFrameWait;
          st.first_for = st.fresh_after;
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
        // Not connected yet and the encoder warmed (by a first picture, or by an earlier session):
        // grabs are only kept.
        const bool idle =
            control.idle_until_connected.load() && !control.connect_mark && (st.last_encode || (st.encoder && st.warm));
        if (control.slot) {
          frame = std::move(*control.slot);
          control.slot.reset();
          st.last_frame = frame;
          // A picture from before the viewer connected is kept, not shown: the new grab follows.
          if (st.fresh_after && !recent_enough(control, *st.fresh_after, frame) && control.now() < st.fresh_wait_end) {
            continue;
          }
          st.fresh_after.reset();
          if (idle) continue;
          have = true;
          break;
        }
        if (idle) {
          control.slot_wake.wait_for(lock, milliseconds(200));
          continue;
        }
        if (!st.last_encode && !st.encoder && (early_size = control.capture_size.load()) != 0) {
          // The capture's size is known before its first frame: the encoder is made meanwhile
          // rather than after it (opening libx264 takes 0.1-0.4 s on a loaded machine).
          warm_up = control.idle_until_connected.load() && !control.connect_mark;
          break;
        }
        if (st.fresh_after) {
          // The viewer's first picture: the last frame if recent enough, else the grab asked for;
          // when none comes in time, the last frame after all. Either way with its own capture
          // instant: its pixels are as old as that, whatever the clock says now.
          auto now = control.now();
          if (st.last_frame && (recent_enough(control, *st.fresh_after, *st.last_frame) ||
                                now >= st.fresh_wait_end)) {
            frame = *st.last_frame;
            st.fresh_after.reset();
            have = true;
            break;
          }
          // Without any frame yet, whatever comes next is taken once the wait is over.
          auto left = st.last_frame ? st.fresh_wait_end - now : MonoTime::duration(milliseconds(200));
          control.slot_wake.wait_for(lock, std::clamp<MonoTime::duration>(left, milliseconds(1), milliseconds(200)));
          continue;
        }
        if (!st.last_encode) {
          control.slot_wake.wait_for(lock, milliseconds(200));
          continue;
        }
        auto now = control.now();
        auto since = now - *st.last_encode;
        // Nothing new from capture: the last picture goes out again so the stream never drops
        // below 5 frames a second, and without delay when a key frame is wanted; at the frame
        // rate while the encoder still re-codes still areas finer, from when the rate lets it
        // (a frame before then would re-code nothing).
        MonoTime::duration resend_every = milliseconds(200);
        if (auto refine_at = st.encoder ? st.encoder->refine_at() : std::nullopt) {
          const auto frame_interval = std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(1)) /
                                      std::max<std::uint32_t>(control.fps.load(), 1);
          resend_every = std::clamp<MonoTime::duration>(*refine_at - *st.last_encode, frame_interval, resend_every);
        }
        auto wait = since >= resend_every ? MonoTime::duration::zero() : resend_every - since;
        if (st.last_frame && (wait == MonoTime::duration::zero() || keyframe_due(control, st.last_keyframe, now))) {
          frame = *st.last_frame;
          frame.captured_at = now;
          have = true;
          break;
        }
        control.slot_wake.wait_for(lock, std::max<MonoTime::duration>(wait, milliseconds(1)));
      }
    }

    if (early_size != 0) {
      const auto width = static_cast<std::uint32_t>(early_size >> 32), height = static_cast<std::uint32_t>(early_size);
      if (!make_encoder(width, height)) return;
      st.made_early = true;
      if (warm_up && !st.warm) {
        // Its first frame faults in libx264's memory (50-250 ms on a busy machine): done at once on
        // a blank picture rather than on the first grab, which may come late enough that the
        // viewer connects meanwhile and its first picture waits for this one. The warm-up gives
        // nothing out and teaches the rate nothing (a blank key frame would make the first real
        // one look cheap). An encoder that cannot warms up on the first grab instead.
        auto blank = std::make_shared<molvex_platform::capture::PixelBuffer>(width, height);
        if (st.encoder->warm_up({blank, control.now(), width, height})) st.warm = true;
      }
      continue;
    }

    bool created_now = std::exchange(st.made_early, false);
    if (!st.encoder) {
      if (!make_encoder(frame.width, frame.height)) return;
      created_now = true;
    }
    if (control.reconfigure.exchange(false)) {
      st.encoder->set_rate(control.bitrate.load(), control.fps.load(), control.still_qp.load());
    }

    auto configured = st.encoder->config();
    auto now = control.now();
    bool key = frame.width != configured.width || created_now || frame.height != configured.height ||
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
