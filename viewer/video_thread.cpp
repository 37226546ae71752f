#include "viewer/video_thread.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/base/spaced_lines.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "viewer/frame_assembler.hpp"
#include "viewer/rate_budget.hpp"

namespace molvex_viewer {

namespace dec = molvex_platform::decoder;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = "molvex::native";
// Decodes allowed per frame the session asked the host for, and the burst allowed beyond that rate
// (frames that queued behind a slow decode, or behind a repaired loss). A host that sends faster
// loses the frames beyond it and is asked for a key frame, as when decoding falls behind.
constexpr std::uint32_t kDecodesPerFrame = 2;
constexpr auto kDecodeBurst = std::chrono::seconds(1);
constexpr std::string_view kUndecodableReason = "对方发来的画面无法解码";

// An unsigned decimal number with white space around it and an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool has_parameter_sets(std::span<const std::uint8_t> access_unit) {
  bool sps = false, pps = false;
  dec::for_each_annexb_unit(access_unit, [&](std::span<const std::uint8_t> unit) {
    const int t = dec::nal_type(unit);
    sps |= t == 7;
    pps |= t == 8;
    return !(sps && pps);
  });
  return sps && pps;
}

bool too_large(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h == 0 || w > dec::kMaxSide || h > dec::kMaxSide || w * h > dec::kMaxPixels;
}

// The picture size an access unit's sequence parameter set announces, when it has one the decoder
// will take.
std::optional<VideoSize> announced_size(std::span<const std::uint8_t> access_unit) {
  std::optional<VideoSize> size;
  dec::for_each_annexb_unit(access_unit, [&](std::span<const std::uint8_t> unit) {
    if (dec::nal_type(unit) != 7) return true;
    auto info = dec::h264_sps_info(unit);
    if (info && !too_large(info->width, info->height) && !dec::h264_sps_refusal(*info)) {
      size = VideoSize{info->width, info->height};
    }
    return false;
  });
  return size;
}

// A VP8 key frame announces its size in its first bytes: refuse a huge one before libvpx allocates.
std::optional<std::string> vp8_size_refusal(std::span<const std::uint8_t> f) {
  if (f.size() < 10 || (f[0] & 0x01) || f[3] != 0x9D || f[4] != 0x01 || f[5] != 0x2A) return std::nullopt;
  const std::uint32_t w = (f[6] | f[7] << 8) & 0x3FFF;
  const std::uint32_t h = (f[8] | f[9] << 8) & 0x3FFF;
  if (!too_large(w, h)) return std::nullopt;
  return fmt::format("画面尺寸超限：VP8 关键帧 {}×{}", w, h);
}

class VideoLoop {
 public:
  VideoLoop(PacketReceiver& rx, Codec codec, VideoShared& shared, const VideoEventSink& sink,
            std::unique_ptr<dec::VideoDecoder> decoder, const VideoThreadSettings& settings)
      : rx_(rx), codec_(codec), shared_(shared), sink_(sink), decoder_(std::move(decoder)),
        assembler_(AssemblerConfig{codec, settings.nack_limit, settings.fixed_giveup_ms}), settings_(settings) {}

  void run() {
    Instant stats_at = Clock::now();
    while (!shared_.stop.load()) {
      // 1-2. Wait for a packet no longer than until the assembler has something to do.
      const Instant now = Clock::now();
      auto wait = milliseconds(100);
      if (auto deadline = assembler_.next_deadline()) {
        wait = std::clamp(std::chrono::ceil<milliseconds>(*deadline - now), milliseconds(0), milliseconds(100));
      }
      std::optional<Instant> earliest;
      RecvResult r = rx_.recv(wait);
      if (std::holds_alternative<RecvDisconnected>(r)) return;
      // 3. This packet and every one already queued.
      while (auto* p = std::get_if<QueuedPacket>(&r)) {
        earliest = earliest ? std::min(*earliest, p->arrival) : p->arrival;
        if (codec_ == Codec::h264 && !last_size_) peek_size(p->payload);
        assembler_.insert(std::move(*p));
        r = rx_.try_recv();
      }
      // 4. RTT from the session's round-trip measurements.
      if (const std::uint32_t rtt = shared_.rtt_ms.load(std::memory_order_relaxed); rtt != 0) {
        assembler_.set_rtt(milliseconds(std::min<std::uint32_t>(rtt, 2000)));
      }
      // 5-6.
      const Instant pass = Clock::now();
      std::vector<AssembledFrame> frames;
      assembler_.collect_frames(pass, frames);
      assembler_.giveup_check(pass);
      assembler_.keyframe_rule(pass);
      std::vector<std::uint16_t> nack = assembler_.nack_pass(pass);
      // 7. Backlog.
      backlog(frames, earliest, pass);
      // 8.
      if (!nack.empty()) send(Nack{std::move(nack)});
      if (assembler_.take_request_flag()) send(KeyframeRequest{});
      // 9.
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!within_decode_budget(frames.size() - i)) break;
        const Outcome o = decode(frames[i]);
        if (o == Outcome::fatal) return;
        if (o == Outcome::drop_rest) break;
      }
      // 10.
      if (Clock::now() - stats_at >= milliseconds(200)) {
        copy_stats();
        stats_at = Clock::now();
        log_repairs(stats_at);
        if (auto left_out = failure_lines_.due(stats_at)) {
          molvex_core::log::warn(kTarget, "[viewer] 又有 {} 帧解码失败（未逐条记录）", *left_out);
        }
      }
    }
  }

  // Every 5 s at debug level, what the stream cost in repairs since the last line: the events
  // behind a stall (losses, give-ups, key frames, skipped backlog, a full packet queue).
  void log_repairs(Instant now) {
    if (!molvex_core::log::enabled(molvex_core::log::Level::debug, kTarget)) return;
    if (!repairs_at_) {
      repairs_at_ = now;
      return;
    }
    if (now - *repairs_at_ < std::chrono::seconds(5)) return;
    Repairs r;
    {
      std::lock_guard lock(shared_.stats.mutex);
      const PipelineStats& s = shared_.stats.stats;
      r = Repairs{s.frames_decoded, s.key_frames_decoded, s.assembler.missing, s.assembler.recovered,
                  s.assembler.giveups, s.assembler.keyframe_requests, s.backlog_skipped, s.backlog_resyncs,
                  s.replaced_undrawn, shared_.queue_drops.load(std::memory_order_relaxed), s.total_decode_ms};
    }
    const Repairs& p = repairs_;
    const std::uint64_t frames = r.frames - p.frames;
    molvex_core::log::debug(kTarget,
                            "[viewer] 视频 {:.1f}s：解码 {} 帧（关键帧 {}，平均 {:.1f}ms），缺包 {}（补回 {}），放弃 {}，"
                            "请求关键帧 {}，落后跳过 {} 帧（重同步 {}），未画即被替换 {}，收包队列丢 {}",
                            std::chrono::duration<double>(now - *repairs_at_).count(), frames, r.keys - p.keys,
                            frames ? (r.decode_ms - p.decode_ms) / static_cast<double>(frames) : 0.0,
                            r.missing - p.missing, r.recovered - p.recovered, r.giveups - p.giveups,
                            r.requests - p.requests, r.skipped - p.skipped, r.resyncs - p.resyncs,
                            r.replaced - p.replaced, r.drops - p.drops);
    repairs_ = r;
    repairs_at_ = now;
  }

  void copy_stats() {
    std::lock_guard lock(shared_.stats.mutex);
    shared_.stats.stats.assembler = assembler_.counters();
    shared_.stats.stats.rtt_ms =
        static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(assembler_.rtt()).count());
  }

 private:
  enum class Outcome { next, drop_rest, fatal };

  void send(VideoEvent e) {
    if (sink_) sink_(std::move(e));
  }

  // The stream's start: until start_catch_up after its first picture. The first decodes pay one-time
  // costs (the decoder's set-up, a large key frame) while the whole program is busy connecting, so
  // the frames queued meanwhile arrive late; skipping them would throw away the only key frame and
  // wait for another, which the host spaces at least half a second after the last, where decoding
  // them takes a few milliseconds each.
  bool starting(Instant now) {
    if (!starting_ || settings_.start_catch_up <= milliseconds(0)) return false;
    if (first_picture_at_ && now - *first_picture_at_ >= settings_.start_catch_up) starting_ = false;
    return starting_;
  }

  void backlog(std::vector<AssembledFrame>& frames, std::optional<Instant> earliest, Instant now) {
    std::size_t skipped = 0;
    bool resynced = false;
    auto key = std::find_if(frames.rbegin(), frames.rend(), [](const AssembledFrame& f) { return f.key; });
    if (key != frames.rend()) {
      const auto drop = static_cast<std::size_t>(frames.rend() - key - 1);
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(drop));
      skipped += drop;
    }
    const double age_ms = earliest ? ms_between(*earliest, now) : 0;
    const bool late = earliest && age_ms >= 150;
    if (late && frames.size() > 1 && starting(now)) {
      molvex_core::log::debug(kTarget, "[viewer] 开始时解码落后 {}ms，照样解码 {} 帧", static_cast<std::int64_t>(age_ms),
                              frames.size());
    } else if (late && frames.size() > 1) {
      if (frames.front().key) {
        skipped += frames.size() - 1;
        frames.resize(1);
      } else {
        skipped += frames.size();
        frames.clear();
        assembler_.resync();
        assembler_.request_keyframe(now);
        resynced = true;
      }
    }
    if (skipped == 0 && !resynced) return;
    molvex_core::log::debug(kTarget, "[viewer] 解码落后 {}ms，跳过 {} 帧{}", static_cast<std::int64_t>(age_ms), skipped,
                            resynced ? "、请求关键帧" : "");
    std::lock_guard lock(shared_.stats.mutex);
    shared_.stats.stats.backlog_skipped += skipped;
    if (resynced) ++shared_.stats.stats.backlog_resyncs;
  }

  // Whether the next of `left` frames may be decoded; when not, they are all skipped and the stream
  // starts again at a key frame (a frame after a skipped one cannot be decoded).
  bool within_decode_budget(std::size_t left) {
    const std::uint32_t rate = std::max<std::uint32_t>(1, shared_.stream_fps.load(std::memory_order_relaxed)) *
                               kDecodesPerFrame;
    decodes_.set(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate,
                 static_cast<std::uint32_t>(rate * kDecodeBurst.count()));
    const Instant now = Clock::now();
    if (decodes_.try_take(now)) return true;
    assembler_.resync();
    assembler_.request_keyframe(now);
    over_budget_skipped_ += left;
    {
      std::lock_guard lock(shared_.stats.mutex);
      shared_.stats.stats.backlog_skipped += left;
      ++shared_.stats.stats.backlog_resyncs;
    }
    if (!over_budget_logged_ || now - *over_budget_logged_ >= std::chrono::seconds(1)) {
      molvex_core::log::debug(kTarget, "[viewer] 画面超过每秒 {} 帧的解码上限，跳过 {} 帧、请求关键帧", rate,
                              over_budget_skipped_);
      over_budget_logged_ = now;
      over_budget_skipped_ = 0;
    }
    return false;
  }

  void request_now(Instant now) {
    assembler_.record_keyframe_request(now);
    send(KeyframeRequest{});
  }

  // The first size from the first packet that carries the parameter sets: the page starts showing
  // the video while the rest of the key frame arrives and is decoded, not after.
  void peek_size(std::span<const std::uint8_t> payload) {
    auto sps = packet_sps(payload);
    if (!sps) return;
    auto info = dec::h264_sps_info(*sps);
    if (info && !too_large(info->width, info->height) && !dec::h264_sps_refusal(*info)) {
      announce_size(VideoSize{info->width, info->height});
    }
  }

  // A new size goes to the session (and on to the page) once.
  void announce_size(VideoSize size) {
    if (last_size_ && last_size_->width == size.width && last_size_->height == size.height) return;
    last_size_ = size;
    if (!first_picture_at_) {
      RenderControl& rc = shared_.render;
      {
        std::lock_guard lock(rc.mutex);
        rc.announced = std::pair{size.width, size.height};
        rc.dirty = true;
      }
      rc.wake.notify_all();
    }
    send(size);
  }

  Outcome decode(AssembledFrame& frame) {
    if (codec_ == Codec::h264 && frame.key) {
      if (has_parameter_sets(frame.payload)) {
        parameter_sets_seen_ = true;
        // Told before the decode: the page starts showing the video meanwhile (the first decode
        // is the slowest), so the picture is on the screen as soon as it is drawn.
        if (auto size = announced_size(frame.payload)) announce_size(*size);
      } else if (!parameter_sets_seen_) {
        if (auto left_out = missing_sets_lines_.admit(Clock::now())) {
          molvex_core::log::warn(kTarget, "[viewer] 关键帧缺 SPS/PPS（参数集的包丢了），解码器还没见过参数集，请求关键帧{}",
                                 left_out_text(*left_out, "次同样情况"));
        }
        request_now(Clock::now());
        return Outcome::drop_rest;
      }
    }
    const Instant start = Clock::now();
    dec::DecodeResult result;
    if (auto refused = codec_ == Codec::vp8 ? vp8_size_refusal(frame.payload) : std::nullopt) {
      result = dec::DecodeError{*refused};
    } else {
      result = decoder_->decode(frame.payload, frame.key);
      if (auto* pic = std::get_if<dec::DecodedPicture>(&result); pic && too_large(pic->width, pic->height)) {
        result = dec::DecodeError{fmt::format("画面尺寸超限：{}×{}", pic->width, pic->height)};
      }
    }
    if (auto* err = std::get_if<dec::DecodeError>(&result)) return failed(frame, err->text);
    if (std::holds_alternative<dec::NoPicture>(result)) {
      if (++no_output_ >= 30) {
        molvex_core::log::warn(kTarget, "[viewer] 连续 {} 帧解码器没有输出，请求关键帧", 30);
        no_output_ = 0;
        request_now(Clock::now());
      }
      return Outcome::next;
    }
    publish(frame, std::get<dec::DecodedPicture>(std::move(result)), start);
    return Outcome::next;
  }

  Outcome failed(const AssembledFrame& frame, const std::string& text) {
    // A host can make every frame fail: one line a second, which counts the ones left out.
    if (auto left_out = failure_lines_.admit(Clock::now())) {
      molvex_core::log::warn(kTarget, "[viewer] 解码失败（{}）：{}{}", frame.key ? "关键帧" : "普通帧", text,
                             left_out_text(*left_out, "次解码失败"));
    }
    {
      std::lock_guard lock(shared_.stats.mutex);
      ++shared_.stats.stats.decode_errors;
      if (text.starts_with("画面尺寸超限")) ++shared_.stats.stats.oversize;
    }
    const Instant now = Clock::now();
    request_now(now);
    if (frame.key && ++key_failures_ >= 3) {
      send(Fatal{fmt::format("连续 {} 个关键帧解码失败：{}", key_failures_, text), std::string(kUndecodableReason)});
      return Outcome::fatal;
    }
    // A frame that merely looks like a key frame (parameter sets in front of ordinary slices) fails
    // like any other: only a picture ends the streak, whatever the frames claim to be.
    if (!streak_since_) streak_since_ = now;
    ++streak_;
    if (streak_ >= settings_.error_streak_limit || now - *streak_since_ >= settings_.error_streak_time) {
      send(Fatal{fmt::format("连续 {} 帧解码失败（{} 秒没有画面）：{}", streak_,
                             std::chrono::duration_cast<std::chrono::seconds>(now - *streak_since_).count(), text),
                 std::string(kUndecodableReason)});
      return Outcome::fatal;
    }
    return Outcome::next;
  }

  void publish(const AssembledFrame& frame, dec::DecodedPicture picture, Instant start) {
    if (!first_picture_at_) {
      first_picture_at_ = Clock::now();
      // Where the first picture's time goes: from its first packet to decoded, the decode itself.
      molvex_core::log::info(kTarget, "[viewer] 第一帧已解码 {}×{}（收到首包后 {}ms，解码 {}ms）", picture.width,
                             picture.height, static_cast<std::int64_t>(ms_between(frame.first_arrival, *first_picture_at_)),
                             static_cast<std::int64_t>(ms_between(start, *first_picture_at_)));
    }
    no_output_ = 0;
    key_failures_ = 0;
    streak_ = 0;
    streak_since_.reset();
    const Instant done = Clock::now();
    announce_size(VideoSize{picture.width, picture.height});
    {
      std::lock_guard lock(shared_.stats.mutex);
      PipelineStats& s = shared_.stats.stats;
      ++s.frames_decoded;
      if (frame.key) ++s.key_frames_decoded;
      s.total_decode_ms += ms_between(start, done);
      s.frame_width = picture.width;
      s.frame_height = picture.height;
      s.decoder_name = decoder_->name();
    }
    auto decoded = std::make_shared<DecodedFrame>(DecodedFrame{std::move(picture), frame.first_arrival, frame.assembled,
                                                               done, frame.last_arrival, start, frame.timestamp});
    RenderControl& rc = shared_.render;
    FrameRef replaced;
    {
      std::lock_guard lock(rc.mutex);
      if (rc.slot.decoded) {
        std::lock_guard stats_lock(shared_.stats.mutex);  // the one allowed nesting
        ++shared_.stats.stats.replaced_undrawn;
      }
      replaced = std::move(rc.slot.frame);
      rc.slot.frame = std::move(decoded);
      rc.slot.decoded = done;
      rc.dirty = true;
    }
    rc.wake.notify_all();
    // `replaced` (the undrawn frame, or the one the render thread still holds its own reference to)
    // is released here, outside the lock.
  }

  static std::string left_out_text(std::uint64_t left_out, std::string_view what) {
    return left_out == 0 ? std::string() : fmt::format("（此前 {} {}未记录）", left_out, what);
  }

  PacketReceiver& rx_;
  Codec codec_;
  VideoShared& shared_;
  const VideoEventSink& sink_;
  std::unique_ptr<dec::VideoDecoder> decoder_;
  FrameAssembler assembler_;
  bool parameter_sets_seen_ = false;
  molvex_core::SpacedLines failure_lines_;       // "解码失败"
  molvex_core::SpacedLines missing_sets_lines_;  // "关键帧缺 SPS/PPS"
  int no_output_ = 0;
  int key_failures_ = 0;
  VideoThreadSettings settings_;
  std::uint32_t streak_ = 0;             // decode failures since the last picture
  std::optional<Instant> streak_since_;  // the first of them
  std::optional<VideoSize> last_size_;
  bool starting_ = true;                   // see starting()
  RateBudget decodes_{Clock::duration::zero(), 1};  // see within_decode_budget()
  std::uint64_t over_budget_skipped_ = 0;           // since the last line about it
  std::optional<Instant> over_budget_logged_;
  std::optional<Instant> first_picture_at_;
  struct Repairs {
    std::uint64_t frames = 0, keys = 0, missing = 0, recovered = 0, giveups = 0, requests = 0, skipped = 0,
                  resyncs = 0, replaced = 0, drops = 0;
    double decode_ms = 0;
  };
  Repairs repairs_;                     // the counters at the last repairs line
  std::optional<Instant> repairs_at_;
};

}  // namespace

VideoThreadSettings video_settings_from(const char* tries, const char* giveup_ms) {
  VideoThreadSettings s;
  if (auto t = parse_unsigned(tries)) s.nack_limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*t, 1, 20));
  if (auto g = parse_unsigned(giveup_ms)) s.fixed_giveup_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*g, 50, 5000));
  return s;
}

VideoThreadSettings video_settings_from_env() {
  return video_settings_from(std::getenv("MOLVEX_ASM_TRIES"), std::getenv("MOLVEX_ASM_GIVEUP_MS"));
}

void video_thread(PacketReceiver receiver, Codec codec, std::shared_ptr<VideoShared> shared, VideoEventSink sink,
                  VideoThreadSettings settings, DecoderFactory factory) {
  dec::MakeResult made = factory ? factory(codec) : dec::make_decoder(codec);
  if (auto* err = std::get_if<dec::DecodeError>(&made)) {
    if (sink) sink(Fatal{"建解码器失败：" + err->text});
    return;
  }
  auto decoder = std::move(std::get<std::unique_ptr<dec::VideoDecoder>>(made));
  {
    std::lock_guard lock(shared->stats.mutex);
    shared->stats.stats.decoder_name = decoder->name();
  }
  std::optional<VideoLoop> loop;
  auto failed = molvex_core::guarded("视频线程", [&] {
    // While the connection is still being made: the first frame then only decodes.
    decoder->prepare();
    loop.emplace(receiver, codec, *shared, sink, std::move(decoder), settings);
    loop->run();
    loop->copy_stats();
  });
  loop.reset();  // frees the held packets and the decoder here, on this thread
  if (failed) {
    molvex_core::log::error(kTarget, "[viewer] {}", *failed);
    if (sink) sink(Fatal{"视频线程异常退出"});
  }
}

}  // namespace molvex_viewer
