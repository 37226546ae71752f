#include "host/session/session_start.hpp"

#include "core/auth/random.hpp"
#include "core/base/log.hpp"
#include "core/viewer_connect.hpp"
#include "host/session/blocking.hpp"
#include "host/video/quality_preset.hpp"
#include "host/video/capture_control.hpp"
#include "host/session/media_engine.hpp"
#include "host/trace/send_trace.hpp"
#include "signal/rtc/ice_candidate.hpp"
#include "signal/rtc/ice_servers.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kSessionStartLog = "molvex_host::session";

template <class T>
std::uint64_t random_value() {
  auto bytes = molvex_core::auth::random_bytes(sizeof(T));
  std::uint64_t v = 0;
  for (auto b : bytes) v = v << 8 | b;
  return v;
}

std::vector<rtc::IceServer> ice_servers(const Json& list) {
  std::vector<rtc::IceServer> out;
  for (auto& s : molvex_signal::rtc::ice_servers_from_json(list)) out.push_back({s.urls, s.username, s.credential});
  return out;
}

rtc::PeerConnectionCallbacks pc_event_handlers(SessionEventSender events) {
  rtc::PeerConnectionCallbacks cb;
  cb.on_candidate = [events](const rtc::IceCandidate& c) {
    molvex_signal::rtc::IceCandidateInit init{c.candidate, c.sdp_mid,
                                              static_cast<std::uint16_t>(c.sdp_mline_index), std::nullopt};
    if (!c.username_fragment.empty()) init.username_fragment = c.username_fragment;
    if (auto json = molvex_signal::rtc::candidate_to_json(init)) events.post_peer(LocalCandidate{std::move(*json)});
  };
  cb.on_state = [events](rtc::PeerConnectionState s) { events.post_peer(ConnectionStateChanged{s}); };
  // A channel or track the viewer opens is released at once: the host uses only its own three.
  cb.on_data_channel = [](std::shared_ptr<rtc::DataChannel>) {};
  cb.on_track = [](std::shared_ptr<rtc::RemoteVideoTrack>) {};
  return cb;
}

template <class T>
bool failed(const rtc::RtcResult<T>& r) {
  return std::holds_alternative<rtc::RtcError>(r);
}
template <class T>
std::string error_of(const rtc::RtcResult<T>& r) {
  return std::get<rtc::RtcError>(r).text;
}

std::string offer_media_lines(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at <= sdp.size()) {
    auto end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) out += (out.empty() ? "" : " | ") + line;
    at = end + 1;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::optional<StartFailure>> host_session_start(HostSession& s) {
  // Display.
  auto list = s.deps.list_displays;
  // GCC 12 destroys a lambda temporary inside a co_await expression twice: keep jobs named.
  auto list_job = [list] { return list ? list() : molvex_media::list_displays(); };
  auto listed = co_await run_blocking(s.executor, std::move(list_job));
  s.displays = std::move(listed).get();
  if (s.displays.empty()) co_return StartFailure{"capture-failed", "没有可用的显示器"};
  s.current_display = s.displays.front();
  for (auto& d : s.displays) {
    if (d.primary) {
      s.current_display = d;
      break;
    }
  }

  // Quality.
  s.preset = quality_preset_or_default(s.config.quality);
  s.abr = abr_reset(s.preset.bitrate);
  s.capture_max_width = s.preset.max_width;
  s.capture_fps = s.preset.fps;

  // Encoder control and thread. A thread that cannot start fails the start: a session without an
  // encoder would connect and show black until the viewer gives up.
  auto& control = *s.pipeline.control;
  control.bitrate = s.preset.bitrate;
  control.fps = s.preset.fps;
  control.still_qp = still_qp_of(s.preset);
  control.force_keyframe = true;
  control.idle_until_connected = true;  // frames before the connection would only be dropped
  control.clock = s.deps.clock;  // capture instants and RTP timestamps follow the session's clock
  if (!start_encoder_thread(s.pipeline, s.deps.encoder_backend)) {
    co_return StartFailure{"host-error", control.pipeline_error.get().value_or("启动编码线程失败")};
  }

  // Capture.
  auto opened = co_await open_capture(s, s.current_display, s.capture_max_width, s.capture_fps);
  if (auto* error = std::get_if<std::string>(&opened)) co_return StartFailure{"capture-failed", *error};
  auto [cap_w, cap_h] = std::get<std::pair<std::uint32_t, std::uint32_t>>(opened);
  molvex_core::log::info(kSessionStartLog, "[host] 会话 {} 控制端 {} 抓屏 {} {}x{} → {}x{} 画质 {}", s.config.conn_id,
                         s.config.controller_id, s.current_display.id, s.current_display.pixel_width,
                         s.current_display.pixel_height, cap_w, cap_h, s.preset.name);

  // Peer connection.
  rtc::Configuration config;
  config.ice_servers = ice_servers(s.config.ice_servers_json);
  config.local_addresses = s.deps.local_addresses;
  config.packet_hook = s.deps.packet_hook;
  const auto flexfec = s.deps.flexfec_setting ? parse_flexfec_setting(*s.deps.flexfec_setting) : flexfec_from_env();
  config.media = host_media_config(flexfec);
  auto created = rtc::PeerConnection::create(std::move(config), pc_event_handlers(s.events));
  if (failed(created)) co_return StartFailure{"host-error", "创建 PeerConnection 失败：" + error_of(created)};
  s.peer_connection = std::get<std::shared_ptr<rtc::PeerConnection>>(created);

  const auto ssrc = static_cast<std::uint32_t>(random_value<std::uint32_t>());
  const auto fec_ssrc = static_cast<std::uint32_t>(random_value<std::uint32_t>());
  const std::string a = molvex_core::new_conn_id(), b = molvex_core::new_conn_id();
  auto track = s.peer_connection->add_video_track({ssrc, fec_ssrc, "molvex-" + a, "molvex-" + a, "screen-" + b});
  if (failed(track)) co_return StartFailure{"host-error", "添加视频轨失败：" + error_of(track)};
  s.video_track = std::get<std::shared_ptr<rtc::LocalVideoTrack>>(track);

  // The sending rate: from a modest start, whatever the preset's ceiling, up to what the path
  // carries as the viewer's feedback tells it; the encoder's target, the pacing and the repair
  // stream follow it. The repair stream starts off: it pays only where loss comes without a queue.
  {
    SendRateSinks sinks;
    sinks.pacer = s.video_track->pacer();
    // The encoder's copy of the target, read as it encodes: the send rate alone writes it.
    sinks.target = [control = s.pipeline.control](std::uint32_t bps) {
      control->bitrate.exchange(bps);
      control->reconfigure.exchange(true);
    };
    if (flexfec) {
      sinks.fec = [track = std::weak_ptr<rtc::LocalVideoTrack>(s.video_track)](std::optional<FecParams> fec) {
        auto t = track.lock();
        if (!t) return;
        if (t->fec_agreed()) {
          molvex_core::log::info(kSessionStartLog, "[host] 前向纠错 {}",
                                 fec ? fmt::format("{}+{}", fec->media_packets, fec->repair_packets) : std::string("关闭"));
        }
        t->set_fec(fec);
      };
      sinks.fec_agreed = [track = std::weak_ptr<rtc::LocalVideoTrack>(s.video_track)] {
        auto t = track.lock();
        return t && t->fec_agreed();
      };
    }
    s.pipeline.send_rate = std::make_shared<SendRate>(s.abr.ceiling, flexfec, std::move(sinks), s.pipeline.rate_now());
    // Weak: the rate's sinks hold the sender's shared state, which holds the track.
    s.video_track->set_feedback_sink([rate = std::weak_ptr<SendRate>(s.pipeline.send_rate)](
                                         std::span<const rtc::rtp::PacketResult> results, std::int64_t now_us) {
      if (auto r = rate.lock()) r->on_feedback(results, now_us);
    });
  }

  struct ChannelSpec {
    const char* label;
    rtc::DataChannelInit init;
    std::shared_ptr<rtc::DataChannel>* slot;
  };
  rtc::DataChannelInit unreliable;
  unreliable.ordered = false;
  unreliable.max_retransmits = 0;
  // Files are bulk data: both ends send them only after keys and control messages, and keep just
  // a short queue of them (the priority travels in the OPEN message).
  rtc::DataChannelInit bulk;
  bulk.priority = rtc::kPriorityBelowNormal;
  for (auto& spec : {ChannelSpec{"ctrl", {}, &s.ctrl_channel}, ChannelSpec{"file", bulk, &s.file_channel},
                     ChannelSpec{"input", unreliable, &s.input_channel}}) {
    auto channel = s.peer_connection->create_data_channel(spec.label, spec.init);
    if (failed(channel)) {
      co_return StartFailure{"host-error", fmt::format("创建 {} 通道失败：{}", spec.label, error_of(channel))};
    }
    *spec.slot = std::get<std::shared_ptr<rtc::DataChannel>>(channel);
  }

  // File receiver and input worker.
  start_file_receiver(s);
  molvex_input::InputWorkerHooks hooks;
  hooks.notify = [events = s.events](const std::string& text) { events.post(ToastRequest{text}); };
  hooks.make_injector = s.deps.make_injector;
  s.input_worker = molvex_input::start_input_worker(s.config.host_platform, std::move(hooks));

  // Reader tasks, in the order ctrl, file, input.
  const std::array<std::pair<ChannelTag, std::shared_ptr<rtc::DataChannel>>, 3> channels{
      {{ChannelTag::ctrl, s.ctrl_channel}, {ChannelTag::file, s.file_channel}, {ChannelTag::input, s.input_channel}}};
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto [tag, channel] = channels[i];
    s.readers[i] = std::make_shared<ChannelReader>(s.executor, channel, tag, s.events, channel_cap(tag));
    s.readers[i]->start();
  }

  // RTP sender.
  s.pipeline.rtp_shared->set_halt_track([track = s.video_track] { track->halt(); });
  PacketiserParams params;
  params.start = s.now();
  params.ssrc = ssrc;
  params.first_sequence = static_cast<std::uint16_t>(random_value<std::uint16_t>());
  params.timestamp_base = static_cast<std::uint32_t>(random_value<std::uint32_t>());
  s.pipeline.rtp_sender = std::make_unique<RtpSender>(
      s.pipeline.frames,
      [track = s.video_track, observe = s.deps.sent_rtp, trace = make_send_trace(params.start, params.timestamp_base)](
          std::span<const std::uint8_t> packet) -> std::optional<std::string> {
        if (observe) observe(packet);
        const auto before = trace ? std::chrono::steady_clock::now() : molvex_media::MonoTime{};
        auto e = track->write_rtp(packet);
        if (trace) trace->packet(packet, before, std::chrono::steady_clock::now());
        if (e) return e->text;
        return std::nullopt;
      },
      s.pipeline.rtp_shared, params, s.config.conn_id, s.video_track->pacer(), s.pipeline.rate_clock);

  // The offer.
  auto offer = co_await s.peer_connection->async_create_offer(boost::asio::use_awaitable);
  if (failed(offer)) co_return StartFailure{"host-error", "createOffer 失败：" + error_of(offer)};
  rtc::Description offer_description = std::get<rtc::Description>(offer);
  auto status = co_await s.peer_connection->async_set_local_description(offer_description, boost::asio::use_awaitable);
  if (status) co_return StartFailure{"host-error", "setLocalDescription 失败：" + status->text};
  auto local = s.peer_connection->local_description();
  std::string sdp = local ? local->sdp : std::string();
  if (molvex_core::log::enabled(molvex_core::log::Level::info, kSessionStartLog)) {
    molvex_core::log::info(kSessionStartLog, "[host] 已发送 offer {}", offer_media_lines(sdp));
  }
  // The deadline is armed before the offer leaves, so no answer can race it.
  s.started_at = s.now();
  s.connect_deadline = s.started_at + std::chrono::seconds(45);
  Json message = Json::object();
  message["kind"] = "offer";
  message["sdp"] = sdp;
  s.callbacks.send_signal(s.config.conn_id, std::move(message));
  co_return std::nullopt;
}

}  // namespace molvex_host
