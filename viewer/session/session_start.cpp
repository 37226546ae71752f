/*
 * Turns the host's SDP offer into a running native session, or into a StartError saying why it
 * could not. native_session_start checks the offer in stages (codec choice, a trial decoder, the
 * SDP parser, fingerprint coverage) before any peer connection exists. It then creates the
 * connection with callbacks that only push events into the session's queue, applies the offer and
 * its answer, and fills a NativeSessionState with the result. The state, the event queue and the
 * video pipeline are shared by the loop started here and by the returned handle. The answer goes
 * to the host before the loop starts.
 */
#include "viewer/session/session_start.hpp"

#include "core/auth/fingerprint_mac.hpp"
#include "core/base/log.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "signal/rtc/fingerprint_coverage.hpp"
#include "signal/rtc/ice_candidate.hpp"
#include "signal/rtc/ice_servers.hpp"
#include "viewer/session/latency_log.hpp"
#include "viewer/session/session_loop.hpp"

namespace molvex_viewer {
namespace {

namespace log = molvex_core::log;
namespace ev = session_event;
namespace dec = molvex_platform::decoder;
constexpr std::string_view kSessionStartLog = "molvex::native";

// Any codec other than vp8 maps to the H.264 decoder.
dec::Codec decoder_codec(VideoCodec c) { return c == VideoCodec::vp8 ? dec::Codec::vp8 : dec::Codec::h264; }

rtc::MediaConfig media_for(const CodecChoice& choice, const std::optional<OfferAnalysis::Flexfec>& fec) {
  rtc::MediaConfig media;
  rtc::sdp::CodecSpec video;
  // The name is the encoding up to its slash, e.g. "H264/90000" gives "H264"; with no slash, find
  // returns npos and substr keeps the whole string.
  video.name = choice.encoding.substr(0, choice.encoding.find('/'));  // letter case as offered
  video.clock_rate = 90000;
  video.fmtp = choice.parameters;
  video.payload_type = choice.payload_type;
  media.video_codecs.push_back(video);
  // Feedback: nack, nack pli, ccm fir; transport-cc comes with the congestion-control receiver.
  media.video_features.nack = true;
  media.video_features.pli = true;
  media.video_features.fir = true;
  media.video_features.transport_cc = true;
  // FlexFEC is requested only when the caller passed the offer's FlexFEC entry, which also depends
  // on the environment switch.
  if (fec) media.video_features.flexfec = rtc::sdp::FecParams{};
  media.receive_video = true;
  media.data_channel = true;
  return media;
}

std::vector<rtc::IceServer> ice_servers_for(const Json& list) {
  std::vector<rtc::IceServer> out;
  // Each server the JSON helper accepts is copied field by field into the WebRTC layer's type.
  for (auto& s : molvex_signal::rtc::ice_servers_from_json(list)) out.push_back({s.urls, s.username, s.credential});
  return out;
}

rtc::PeerConnectionCallbacks callbacks_for(const std::shared_ptr<SessionEvents>& events) {
  // The callbacks hold only a weak pointer, so they never keep the event queue alive; an event
  // fired after the last owner released the queue is dropped.
  std::weak_ptr<SessionEvents> weak = events;
  auto post = [weak](SessionEvent e) {
    if (auto q = weak.lock()) q->push(std::move(e));
  };
  rtc::PeerConnectionCallbacks cb;
  cb.on_state = [post](rtc::PeerConnectionState s) { post(ev::PeerState{s}); };
  cb.on_ice_state = [post](rtc::IceConnectionState s) { post(ev::IceState{s}); };
  cb.on_candidate = [post](const rtc::IceCandidate& c) {
    molvex_signal::rtc::IceCandidateInit init{c.candidate, c.sdp_mid,
                                              static_cast<std::uint16_t>(c.sdp_mline_index), c.username_fragment};
    // The mline index is narrowed to 16 bits, and a candidate the helper cannot turn into JSON
    // produces no event.
    if (auto json = molvex_signal::rtc::candidate_to_json(init)) post(ev::LocalCandidate{std::move(*json)});
  };
  cb.on_data_channel = [post](std::shared_ptr<rtc::DataChannel> channel) { post(ev::DataChannelOpened{std::move(channel)}); };
  cb.on_track = [post](std::shared_ptr<rtc::RemoteVideoTrack> track) { post(ev::Track{std::move(track)}); };
  return cb;
}

}  // namespace

StartEnd native_start_end(const StartError& error) {
  // Both kinds blamed on the offer send the same word as bye and page reason; only a local failure
  // carries its error text into the page reason.
  switch (error.kind) {
    case StartError::Kind::bad_description:
      return {"bad-description", "bad-description"};
    case StartError::Kind::insecure:
      return {"insecure", "insecure"};
    case StartError::Kind::local:
      break;
  }
  return {"viewer-error", fmt::format("本机无法播放远程画面（{}），本机的网页视图不支持兼容播放，连接已结束", error.text)};
}

SessionStartResult native_session_start(const boost::asio::any_io_executor& executor, const std::string& conn_id,
                                        const std::string& offer_sdp, const Json& ice_servers,
                                        std::unique_ptr<Renderer> renderer, NativeHost host,
                                        SessionStartOptions options) {
  const OfferAnalysis offer = analyse_offer(offer_sdp);
  auto chosen = choose_codec(offer);
  // A string result means no codec was chosen; it becomes a StartError of kind local through the
  // converting constructor.
  if (auto* e = std::get_if<std::string>(&chosen)) return *e;
  const CodecChoice choice = std::get<CodecChoice>(chosen);

  // The video thread makes its own decoder; this one only proves that one can be made.
  if (auto made = dec::make_decoder(decoder_codec(choice.codec)); auto* e = std::get_if<dec::DecodeError>(&made))
    return e->text;

  // The parse result is discarded; only its error matters, and it blames the offer rather than
  // this device.
  if (auto parsed = rtc::sdp::parse_sdp(offer_sdp); auto* e = std::get_if<rtc::sdp::SdpError>(&parsed))
    return StartError(fmt::format("offer 无效：{}", e->text), StartError::Kind::bad_description);
  // The core verified the MAC over the fingerprints a line scan finds; DTLS will enforce the ones
  // the parser finds. Any fingerprint outside the MAC refuses the session before media flows.
  if (auto e = molvex_signal::rtc::verify_sdp_fingerprints_covered(rtc::sdp::SdpType::offer, offer_sdp,
                                                                   molvex_core::auth::sdp_fingerprints(offer_sdp)))
    return StartError(*e, StartError::Kind::insecure);

  std::optional<OfferAnalysis::Flexfec> fec;
  // Both the offer and the environment must allow FlexFEC; otherwise the answer omits it.
  if (offer.flexfec && flexfec_enabled_from_env()) fec = offer.flexfec;

  rtc::Configuration config;
  config.ice_servers = ice_servers_for(ice_servers);
  config.local_addresses = options.local_addresses;
  config.packet_hook = options.packet_hook;
  config.media = media_for(choice, fec);

  auto events = std::make_shared<SessionEvents>();
  auto created = rtc::PeerConnection::create(std::move(config), callbacks_for(events));
  if (auto* e = std::get_if<rtc::RtcError>(&created)) return fmt::format("创建 PeerConnection 失败：{}", e->text);
  auto pc = std::get<std::shared_ptr<rtc::PeerConnection>>(created);
  // From here on the peer connection exists, so every failure path closes it through fail before
  // returning the error.
  auto fail = [&](StartError error) -> SessionStartResult {
    pc->close();
    return error;
  };

  // A refused remote description counts against the host's offer; the later steps count against
  // this device.
  if (auto e = pc->set_remote_description({rtc::DescriptionType::offer, offer_sdp}))
    return fail(StartError(fmt::format("setRemoteDescription 失败：{}", e->text), StartError::Kind::bad_description));
  auto answer = pc->create_answer();
  if (auto* e = std::get_if<rtc::RtcError>(&answer)) return fail(fmt::format("createAnswer 失败：{}", e->text));
  if (auto e = pc->set_local_description(std::get<rtc::Description>(answer)))
    return fail(fmt::format("setLocalDescription 失败：{}", e->text));
  auto local = pc->local_description();
  if (!local) return fail(StartError("没有本地描述"));

  bool flexfec = false;
  // FlexFEC counts as on only if the local description kept a flexfec-03 rtpmap for the offered
  // payload type, e.g. "a=rtpmap:110 flexfec-03/" when the offer used 110; requesting it in
  // media_for is not enough.
  if (fec) flexfec = local->sdp.find(fmt::format("a=rtpmap:{} flexfec-03/", fec->payload_type)) != std::string::npos;

  auto state = std::make_shared<NativeSessionState>(conn_id, std::move(host));
  state->first_picture_timeout = options.first_picture_timeout;
  state->pc = pc;
  state->codec = choice.codec;
  state->payload_type = choice.payload_type;
  state->flexfec = flexfec;

  // The sink gets the event queue and the state's size and feedback holders, so the video and
  // render threads report into the same queue the loop drains.
  auto pipeline = start_pipeline(decoder_codec(choice.codec), std::move(renderer),
                                 native_video_sink(events, state->pending_size, state->queued_feedback));
  state->video = pipeline->shared();
  state->pipeline = std::move(pipeline);
  // The latency probe is switched on only when the environment names a log file.
  if (auto path = latency_log_path_from_env()) {
    render_set_latency_probe(*state->video, true);
    state->latency_log = std::move(path);
    log::info(kSessionStartLog, "[viewer] 时延探针已打开，样本写入 {}", *state->latency_log);
  }

  Json message = Json::object();
  message["kind"] = "answer";
  message["sdp"] = local->sdp;
  // Without a send_signal the answer is not sent, but the session still starts.
  if (state->host.send_signal) state->host.send_signal(std::move(message));
  log::info(kSessionStartLog, "[viewer] 原生控制端已发送 answer {}（{} PT {}，FlexFEC {}）", conn_id, codec_name(choice.codec),
            choice.payload_type, flexfec ? "开" : "关");

  // The loop starts before the handle exists; destroying the returned handle is what stops the
  // session.
  start_native_session_loop(executor, events, state);
  return std::make_shared<NativeSessionHandle>(events, state);
}

}  // namespace molvex_viewer
