/*
 * Runs one session's periodic rate step and its frame-rate report. statistics_step handles a
 * key-frame storm first, then reads WebRTC stats for video loss and round trip. With fresh
 * transport feedback it only announces the send rate's own target through abr_follow; otherwise
 * abr_decide moves that target. A change is logged and sent to the viewer as an "abr" message on
 * ctrl. State between calls lives on HostSession: abr, storm_streak, keyframe_requests,
 * stats_prev, pacing_logged and host_stats_base.
 */
#include "host/rate/abr_step.hpp"

#include <cmath>

#include "core/base/log.hpp"
#include "host/video/capture_control.hpp"
#include "host/video/rtp_sender.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kAbrStepLog = "molvex_host::abr";

// An entry's "kind" decides when it is a string; otherwise "mediaType" does. An entry with neither
// counts as video.
bool is_video(const nlohmann::ordered_json& e) {
  auto kind = e.find("kind");
  if (kind != e.end() && kind->is_string()) return *kind == "video";
  auto media = e.find("mediaType");
  return media == e.end() || (media->is_string() && *media == "video");
}
}  // namespace

// Keeps one decimal, so 29.96 gives 30.0.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

PipelineSnapshot pipeline_snapshot(const HostSession& s) {
  PipelineSnapshot snap;
  // Requires a control block. A missing capture reads as an empty name.
  const auto& c = *s.pipeline.control;
  snap.encoder_name = c.encoder_name.get().value_or("");
  snap.capture_name = s.pipeline.capture ? s.pipeline.capture->name() : "";
  snap.encoded = c.frames_encoded.load();
  snap.captured = c.frames_captured.load();
  snap.keyframes = c.keyframes.load();
  return snap;
}

Json abr_message(const AbrState& abr, std::optional<double> loss, std::optional<std::uint64_t> rtt) {
  Json m = Json::object();
  m["t"] = "abr";
  // True whenever the announced figure is below the ceiling.
  m["auto"] = abr.announced < abr.ceiling;
  m["bitrate"] = abr.announced;
  m["ceiling"] = abr.ceiling;
  if (loss) {
    // Keeps three decimals, so 0.04567 is sent as 0.046. An unknown loss or round trip is sent as
    // null.
    m["loss"] = std::round(*loss * 1000.0) / 1000.0;
  } else {
    m["loss"] = nullptr;
  }
  if (rtt) {
    m["rtt"] = *rtt;
  } else {
    m["rtt"] = nullptr;
  }
  return m;
}

void send_abr(HostSession& s, std::optional<double> loss, std::optional<std::uint64_t> rtt) {
  ctrl_send_json(s, abr_message(s.abr, loss, rtt));
}

std::optional<StatsReading> read_video_stats(const molvex_platform::webrtc::StatsReport& report) {
  std::optional<std::uint64_t> sent;
  std::optional<std::int64_t> lost;
  std::optional<std::uint64_t> rtt;
  bool remote_seen = false;
  for (const auto& e : report.entries) {
    auto type = e.find("type");
    if (type == e.end() || !type->is_string() || !is_video(e)) continue;
    if (*type == "outbound-rtp") {
      if (auto v = e.find("packetsSent"); v != e.end() && v->is_number()) sent = v->get<std::uint64_t>();
    } else if (*type == "remote-inbound-rtp") {
      remote_seen = true;
      if (auto v = e.find("packetsLost"); v != e.end() && v->is_number()) lost = v->get<std::int64_t>();
      // Each video remote-inbound-rtp entry resets the round trip, so the last such entry decides
      // it, and one without roundTripTime leaves it unknown.
      rtt.reset();
      if (auto v = e.find("roundTripTime"); v != e.end() && v->is_number()) {
        // Converts seconds to whole milliseconds. Zero or negative gives 0, and huge values are
        // capped within uint64.
        double ms = std::round(v->get<double>() * 1000.0);
        rtt = ms <= 0 ? 0 : static_cast<std::uint64_t>(std::min(ms, 1.8e19));
      }
    }
  }
  // Only the round trip may be missing.
  if (!sent || !remote_seen || !lost) return std::nullopt;
  return StatsReading{*sent, *lost, rtt};
}

namespace {

void log_abr_step(const HostSession& s, AbrAction action, std::optional<double> loss, std::optional<std::uint64_t> rtt) {
  // 0.0456 prints as "4.6%", and an unknown loss as "-".
  std::string loss_text = loss ? fmt::format("{:.1f}%", *loss * 100.0) : std::string("-");
  std::string rtt_text = rtt ? fmt::format("Some({})", *rtt) : std::string("None");
  molvex_core::log::info(kAbrStepLog, "[host] 自适应码率 {} {} 丢包 {} RTT {}", abr_action_name(action),
                         format_bitrate(s.abr.announced), loss_text, rtt_text);
}

// Feedback this recent means the send rate is following the path by itself.
constexpr std::int64_t kFeedbackFreshUs = 3'000'000;

}  // namespace

boost::asio::awaitable<void> statistics_step(HostSession& s) {
  auto& rate = *s.pipeline.send_rate;
  // Storm: more than two key-frame requests in each of two consecutive windows. The cut is the send
  // rate's (the figure announced may be the ceiling while the content, not the path, keeps the
  // target below it).
  std::uint32_t n = s.keyframe_requests;
  // Cleared each step, so n counts the requests since the previous step.
  s.keyframe_requests = 0;
  if (abr_storm_check(s.abr, s.storm_streak, n)) {
    const std::uint32_t before = rate.snapshot().target;
    rate.cut(0.7, s.pipeline.rate_now());
    const std::uint32_t after = rate.snapshot().target;
    // No drop means the target was already at the floor, so the storm is only logged and the step
    // goes on. After a real drop the cut is announced without loss or round trip, and the step
    // ends before reading stats.
    if (after >= before) {
      molvex_core::log::info(kAbrStepLog, "[host] 控制端频繁请求关键帧（{} 次/{}ms），码率已到下限 {}", n, 2000,
                             format_bitrate(std::min(s.abr.ceiling, after)));
    } else {
      s.abr.announced = std::min(s.abr.ceiling, after);
      molvex_core::log::info(kAbrStepLog, "[host] 控制端频繁请求关键帧（{} 次/{}ms），降码率到 {}", n, 2000,
                             format_bitrate(s.abr.announced));
      send_abr(s, std::nullopt, std::nullopt);
      co_return;
    }
  }

  auto report = co_await s.peer_connection->async_get_stats(boost::asio::use_awaitable);
  // The session can end while the stats are awaited.
  if (s.over()) co_return;
  auto reading = read_video_stats(report);
  if (!reading) co_return;
  // stats_prev moves on even when this loss is unknown.
  auto loss = loss_since(s.stats_prev, reading->sent, reading->lost);

  const auto snap = rate.snapshot();
  if (snap.pacing != s.pacing_logged) {
    s.pacing_logged = snap.pacing;
    molvex_core::log::debug(kAbrStepLog, "[host] 发送限速 {}", format_bitrate(snap.pacing));
  }

  const std::int64_t now_us = s.pipeline.rate_now();
  // A negative clock reads as 0 ms.
  const std::uint64_t now_ms = std::uint64_t(std::max<std::int64_t>(now_us, 0) / 1000);
  // Fed when transport feedback came within the last 3 s.
  const bool fed = snap.last_feedback_us && now_us - *snap.last_feedback_us < kFeedbackFreshUs;
  if (fed) {
    // The send rate follows the path; the step announces the cap the path sets. A target below the
    // ceiling for want of content (a still screen, the fast start) is no cap: the viewer would be
    // told the network is poor when it is not. The loss told is the path's, before any repair (the
    // receiver reports count a packet a resend or FlexFEC repaired as received).
    const std::uint32_t cap = snap.path_limited ? snap.target : s.abr.ceiling;
    // The repair stream counts as on whenever the snapshot carries FEC settings.
    auto step = abr_follow(s.abr, cap, snap.fec.has_value(), now_ms);
    if (!step.changed) co_return;
    // The loss logged and sent becomes the send rate's path loss, not the receiver-report figure.
    loss = snap.loss;
    log_abr_step(s, step.action, loss, reading->rtt_ms);
    molvex_core::log::debug(kAbrStepLog, "[host] 链路估计 {} 排队 {}ms 丢包 {:.1f}%（随机 {:.1f}%）重传 {} 纠错 {}",
                            format_bitrate(snap.estimate), snap.queue_ms ? fmt::format("{:.0f}", *snap.queue_ms) : "-",
                            snap.loss * 100.0, snap.random_loss * 100.0, format_bitrate(snap.resend_bps),
                            snap.fec ? fmt::format("{},{}", snap.fec->media_packets, snap.fec->repair_packets) : "off");
    send_abr(s, loss, reading->rtt_ms);
    co_return;
  }

  // From receiver reports alone: they move the send rate's target in force.
  std::uint32_t target = std::min(s.abr.ceiling, snap.target);
  auto step = abr_decide(s.abr, target, loss, reading->rtt_ms, now_ms);
  if (!step.changed) co_return;
  rate.set_target(target, now_us);
  // The announced figure takes the new target too, so a later abr_follow measures its 5 % against
  // it.
  s.abr.announced = target;
  log_abr_step(s, step.action, loss, reading->rtt_ms);
  send_abr(s, loss, reading->rtt_ms);
}

void host_statistics(HostSession& s, SteadyTime now) {
  auto snap = pipeline_snapshot(s);
  std::uint64_t sent = s.pipeline.rtp_shared->frames_sent.load();
  // The first call only sets the base, with no log and no message.
  if (!s.host_stats_base) {
    s.host_stats_base = HostSession::HostStatsBase{now, snap.captured, snap.encoded, sent};
    return;
  }
  auto base = *s.host_stats_base;
  // Replaced on each call, so every rate covers the interval since the previous call.
  s.host_stats_base = HostSession::HostStatsBase{now, snap.captured, snap.encoded, sent};
  double t = now > base.at ? std::chrono::duration<double>(now - base.at).count() : 0.0;
  auto rate = [t](std::uint64_t now_count, std::uint64_t base_count) {
    // No elapsed time, or a counter that went back, gives 0. 300 frames over 10 s gives 30.0.
    if (!(t > 0) || now_count < base_count) return 0.0;
    return static_cast<double>(now_count - base_count) / t;
  };
  double cap = rate(snap.captured, base.captured), enc = rate(snap.encoded, base.encoded), out = rate(sent, base.sent);
  molvex_core::log::info(kAbrStepLog, "[host] 视频 抓屏 {} {:.1f}fps 编码 {:.1f}fps（含静止补帧）发送 {:.1f}fps 目标码率 {} 编码器 {} {}",
                         snap.capture_name, cap, enc, out, format_bitrate(s.abr.announced), snap.encoder_name,
                         s.config.conn_id);
  Json m = Json::object();
  m["t"] = "host-stats";
  m["cap"] = snap.capture_name;
  m["capFps"] = round1(cap);
  m["encFps"] = round1(enc);
  m["encoder"] = snap.encoder_name;
  ctrl_send_json(s, m);
}

}  // namespace molvex_host
