/*
 * Builds the test side of a host session: RTP-to-Annex-B reassembly, a libavcodec H.264 decoder,
 * an RTCP PLI builder, an answering Viewer peer with its own io thread, and HostHarness, which
 * wires fake or real capture, encoder and injector into HostDeps and runs host_session on a
 * two-thread pool. Signals flow from the session's send_signal callback into
 * Viewer::on_host_signal, which answers on the viewer's thread and sends the answer and candidates
 * back through the harness inbox. A harness is constructed, then start() is called once; the
 * destructor closes the inbox, waits for the task and the peer close, then drains the runtime.
 */
#include "tests/host/host_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "core/base/json_read.hpp"
#include "media/capture_source.hpp"
#include "platform/encoder/testing/fake_encoder.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/host/fake_screen.hpp"

namespace molvex_host::testing {

// ---- H264Depacketizer ----

std::optional<DepacketizedFrame> H264Depacketizer::push(const rtc::RtpPacketIn& p) {
  // A frame with no packets yet adopts the first packet's timestamp, so the check below only fires
  // when a previous frame never saw its marker packet.
  if (!current_.packets) current_.timestamp = p.timestamp;
  // The unfinished frame is dropped whole, together with any breakage recorded for it.
  if (p.timestamp != current_.timestamp) {  // a frame whose end was lost
    current_ = DepacketizedFrame{};
    current_.timestamp = p.timestamp;
    broken_ = false;
  }
  current_.packets++;
  // The 12 bytes are the fixed RTP header without CSRCs or extensions, e.g. a 1188-byte payload
  // counts as 1200.
  current_.largest_packet = std::max(current_.largest_packet, p.payload.size() + 12);
  static const std::uint8_t kStart[] = {0, 0, 0, 1};
  auto& out = current_.annexb;
  auto note = [&](std::uint8_t header) {
    // NAL type 5 is an IDR slice; one such NAL anywhere in the access unit marks the whole frame
    // as key.
    if ((header & 0x1F) == 5) current_.key = true;
  };
  // An empty payload still counts as a packet and still waits for the marker, but the finished
  // frame is then discarded.
  if (p.payload.empty()) {
    broken_ = true;
  } else {
    std::uint8_t type = p.payload[0] & 0x1F;
    // Types 1 to 23 are single NAL unit packets: the payload is the NAL itself, written after a
    // 4-byte start code.
    if (type >= 1 && type <= 23) {
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), p.payload.begin(), p.payload.end());
      note(p.payload[0]);
    } else if (type == 24) {
      std::size_t at = 1;
      while (at + 2 <= p.payload.size()) {
        std::size_t n = static_cast<std::size_t>(p.payload[at] << 8 | p.payload[at + 1]);
        at += 2;
        // A size running past the payload marks the frame broken; a single trailing byte too short
        // to hold a size is passed over.
        if (at + n > p.payload.size()) {
          broken_ = true;
          break;
        }
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), p.payload.begin() + static_cast<long>(at), p.payload.begin() + static_cast<long>(at + n));
        note(p.payload[at]);
        at += n;
      }
    } else if (type == 28 && p.payload.size() > 2) {
      std::uint8_t header = p.payload[1];
      if (header & 0x80) {
        out.insert(out.end(), kStart, kStart + 4);
        std::uint8_t nal = static_cast<std::uint8_t>((p.payload[0] & 0xE0) | (header & 0x1F));
        out.push_back(nal);
        note(nal);
      }
      out.insert(out.end(), p.payload.begin() + 2, p.payload.end());
    } else {
      // Any other aggregation or fragmentation type cannot be reassembled here, so the frame is
      // dropped.
      broken_ = true;
    }
  }
  if (!p.marker) return std::nullopt;
  // State is reset before the broken check so the packet after a dropped frame still starts a
  // fresh one.
  auto done = std::move(current_);
  current_ = DepacketizedFrame{};
  bool broken = broken_;
  broken_ = false;
  if (broken) return std::nullopt;
  return done;
}

// ---- Decoder ----

struct Decoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

Decoder::Decoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->ctx = avcodec_alloc_context3(codec);
  // Low delay makes the decoder hand back a picture for the access unit just sent instead of
  // holding frames back for reordering.
  state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(state_->ctx, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

Decoder::~Decoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->ctx);
}

int Decoder::decode(const std::vector<std::uint8_t>& annexb, int* width, int* height, int* centre_luma) {
  // libavcodec's bitstream reader may read past the end, so the copy gets
  // AV_INPUT_BUFFER_PADDING_SIZE zero bytes; the packet size stays the unpadded length.
  std::vector<std::uint8_t> data(annexb);
  data.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  state_->packet->data = data.data();
  state_->packet->size = static_cast<int>(annexb.size());
  if (avcodec_send_packet(state_->ctx, state_->packet) < 0) return 0;
  int pictures = 0;
  // Every ready picture is drained; the outputs are overwritten each time, so they describe the
  // last one.
  while (avcodec_receive_frame(state_->ctx, state_->frame) == 0) {
    ++pictures;
    if (width) *width = state_->frame->width;
    if (height) *height = state_->frame->height;
    const AVFrame* f = state_->frame;
    // Centre of the luma plane: for 640x360 that is row 180, byte 180 * linesize + 320.
    if (centre_luma) *centre_luma = f->data[0][(f->height / 2) * f->linesize[0] + f->width / 2];
  }
  return pictures;
}

// ---- RTCP ----

std::vector<std::uint8_t> pli_packet(std::uint32_t media_ssrc) {
  namespace rtp = molvex_platform::webrtc::rtp;
  // The sender SSRC is a fixed value; the serialized bytes are copied one by one into unsigned
  // bytes.
  auto bytes = rtp::serialize_rtcp(rtp::RtcpBatch{rtp::Pli{0x5EED0001u, media_ssrc}});
  std::vector<std::uint8_t> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

// ---- Viewer ----

Viewer::Viewer(rtc::PacketHook hook, bool flexfec) {
  // The io thread starts first so work posted by the peer's callbacks has somewhere to run; the
  // work guard keeps run() from returning while idle.
  thread_ = std::thread([this] { io_.run(); });
  auto config = rtc::testing::loopback_data_config(std::move(hook));
  config.media.receive_video = true;
  if (flexfec) config.media.video_features.flexfec = rtc::sdp::FecParams{};
  rtc::PeerConnectionCallbacks cb;
  // Our candidates go out in the signalling message shape and are counted only when an inbox is
  // attached and accepted them.
  cb.on_candidate = [this](const rtc::IceCandidate& c) {
    Json candidate = Json::object();
    candidate["candidate"] = c.candidate;
    candidate["sdpMid"] = c.sdp_mid;
    candidate["sdpMLineIndex"] = c.sdp_mline_index;
    candidate["usernameFragment"] = c.username_fragment;
    Json message = Json::object();
    message["kind"] = "ice";
    message["candidate"] = candidate;
    post([this, message] {
      if (!inbox_ || !inbox_->send(message)) return;
      std::lock_guard lock(events.mutex);
      ++candidates_sent;
      events.notify();
    });
  };
  // Every callback below records under events.mutex and notifies, which wakes the waits in
  // channel() and track().
  cb.on_state = [this](rtc::PeerConnectionState s) {
    std::lock_guard lock(events.mutex);
    states.push_back(s);
    events.notify();
  };
  cb.on_track = [this](std::shared_ptr<rtc::RemoteVideoTrack> t) {
    std::lock_guard lock(events.mutex);
    remote_track = std::move(t);
    events.notify();
  };
  cb.on_data_channel = [this](std::shared_ptr<rtc::DataChannel> c) {
    std::lock_guard lock(events.mutex);
    channels[c->label()] = std::move(c);
    events.notify();
  };
  auto created = rtc::PeerConnection::create(std::move(config), std::move(cb));
  // std::get throws if creation returned an error instead of a connection.
  pc_ = std::get<std::shared_ptr<rtc::PeerConnection>>(created);
}

// The io thread is stopped and joined before pc_ is released, so no posted task runs against a
// released connection.
Viewer::~Viewer() {
  if (pc_) pc_->close();
  work_.reset();
  io_.stop();
  thread_.join();
  pc_.reset();
}

void Viewer::post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void Viewer::on_host_signal(const Json& message) {
  // Work is posted so that the session's tasks calling in never block on the peer connection.
  post([this, message] {
    std::string kind = message.value("kind", "");
    if (kind == "offer") {
      offer_sdp = message.value("sdp", "");
      // A non-empty result from setting the offer is taken as failure and the offer is dropped
      // without an answer.
      if (pc_->set_remote_description({rtc::DescriptionType::offer, offer_sdp})) return;
      auto answer = pc_->create_answer();
      if (!std::holds_alternative<rtc::Description>(answer)) return;
      pc_->set_local_description(std::get<rtc::Description>(answer));
      // The local description is set even when no answer is sent, modelling a viewer that answers
      // only itself.
      if (!send_answer) return;
      Json reply = Json::object();
      reply["kind"] = "answer";
      reply["sdp"] = std::get<rtc::Description>(answer).sdp;
      if (answer_transit) answer_transit(reply);
      if (inbox_) inbox_->send(reply);
    } else if (kind == "ice") {
      const Json& c = message["candidate"];
      rtc::IceCandidate candidate;
      candidate.candidate = c.value("candidate", "");
      // sdpMid and the m-line index are copied only when present with the right type;
      // usernameFragment is not read.
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) candidate.sdp_mid = c["sdpMid"];
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) candidate.sdp_mline_index = c["sdpMLineIndex"];
      pc_->add_ice_candidate(candidate);
    }
  });
}

std::shared_ptr<rtc::DataChannel> Viewer::channel(const std::string& label, std::chrono::milliseconds limit) {
  std::shared_ptr<rtc::DataChannel> found;
  // The wait may time out; the map is checked again under the lock and a null pointer means the
  // label never arrived.
  events.wait([&] { return channels.count(label) > 0; }, limit);
  std::lock_guard lock(events.mutex);
  if (channels.count(label)) found = channels[label];
  return found;
}

std::optional<Json> Viewer::next_message(rtc::DataChannel& channel, const std::string& kind,
                                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = channel.wait_next_event(50ms);
    if (!event) continue;
    // A channel that ended or closed ends the search early; non-text events, unparsable text and
    // other kinds are consumed and lost.
    if (std::holds_alternative<rtc::ChannelEnd>(*event) || std::holds_alternative<rtc::ChannelClosed>(*event)) break;
    auto* text = std::get_if<rtc::TextMessage>(&*event);
    if (!text) continue;
    auto json = molvex_core::json_read(text->text);
    if (json && json->is_object() && json->value("t", "") == kind) return *json;
  }
  return std::nullopt;
}

bool Viewer::send(rtc::DataChannel& channel, const Json& message) {
  for (int i = 0; i < 200; ++i) {  // the channel may still be opening (<= 4 s)
    // An empty result from send_text means sent; otherwise it retries every 20 ms, 200 times,
    // about 4 s.
    if (!channel.send_text(message.dump())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::shared_ptr<rtc::RemoteVideoTrack> Viewer::track(std::chrono::milliseconds limit) {
  // Returns null if no track arrived within the limit.
  events.wait([&] { return remote_track != nullptr; }, limit);
  std::lock_guard lock(events.mutex);
  return remote_track;
}

// ---- HostHarness ----

HostHarness::HostHarness(Options o) : options(std::move(o)), viewer(options.viewer_hook, options.viewer_flexfec) {
  viewer.send_answer = options.answer;
  viewer.attach(&inbox_);
  std::vector<molvex_platform::capture::ShareableDisplay> shareable;
  std::vector<molvex_media::DisplayInfo> displays;
  for (int i = 0; i < options.displays; ++i) {
    // Display i is (i+1) times the base size, e.g. two displays at 320x240 give 320x240 at x 0 and
    // 640x480 at x 4000, ids "1" and "2", the first primary.
    std::uint32_t w = options.width * static_cast<std::uint32_t>(i + 1), h = options.height * static_cast<std::uint32_t>(i + 1);
    shareable.push_back({static_cast<std::uint32_t>(i + 1), static_cast<std::int32_t>(i * 4000), 0, w, h});
    molvex_media::DisplayInfo d;
    d.id = std::to_string(i + 1);
    d.name = "Screen " + std::to_string(i + 1);
    d.x = i * 4000;
    d.width = w;
    d.height = h;
    d.pixel_width = w;
    d.pixel_height = h;
    d.primary = i == 0;
    displays.push_back(d);
  }
  capture.displays = shareable;
  // With real capture the deps keep their own listing and capture, so the X server's monitors are
  // used.
  if (!options.real_capture) deps.list_displays = [displays] { return displays; };
  if (!options.real_capture) deps.start_capture = [this](const molvex_media::DisplayInfo& display, std::uint32_t max_width, std::uint32_t fps,
                              molvex_media::FrameSink sink) {
    // capture_mutex_ keeps this start and current_stream() from touching capture at the same time.
    std::lock_guard lock(capture_mutex_);
    return molvex_media::start_capture(display, max_width, fps, std::move(sink), capture);
  };
  if (!options.real_encoder) deps.encoder_backend = std::make_shared<molvex_platform::encoder::FakeH264Backend>();
  deps.make_injector = molvex_input::recording_injector_factory(injected);
  deps.local_addresses = {"127.0.0.1"};
  deps.packet_hook = options.host_hook;
  deps.flexfec_setting = options.flexfec;
  // Counts the closes done: the harness keeps its runtime until the session's connection is closed.
  deps.close_peer = [close = options.close_peer, done = closes_done_](rtc::PeerConnection& pc) {
    if (close) {
      close(pc);
    } else {
      pc.close();
    }
    ++*done;
  };
  if (options.manual_clock) {
    // Time stands still under a manual clock: the base is fixed at construction and moves only
    // through advance_clock.
    deps.clock = [this] { return clock_base_ + std::chrono::milliseconds(clock_offset_ms_.load()); };
  }
  config.conn_id = "c0ffee00-0000-4000-8000-000000000001";
  config.controller_id = "123456789";
  config.controller_platform = "linux";
  config.quality = options.quality;
  config.host_platform = "linux";
}

HostHarness::~HostHarness() {
  inbox_.close();
  // Closing the inbox ends the session; the bounded wait lets the destructor go on even if it does
  // not.
  task_.wait_for(20s);
  // A close that outlasted the session's limit goes on in the background; the connection's last
  // events are for this runtime, so it stays until the close is done. Every session that sent a
  // signal had a connection.
  bool had_connection = false;
  {
    std::lock_guard lock(log.mutex);
    // A recorded signal is taken as proof that the session created a connection whose close must
    // be awaited.
    had_connection = !log.signals.empty();
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (had_connection && closes_done_->load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // A test that already drained the runtime is not drained twice.
  if (!drained_ && !drain_runtime(20s)) ADD_FAILURE() << "the session left work pending on the runtime";
}

bool HostHarness::drain_runtime(std::chrono::milliseconds limit) {
  drained_ = true;
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  // thread_pool::join has no timeout, so it runs on a thread of its own while this one waits on
  // the future.
  std::thread joiner([this, joined] {
    runtime_.join();
    joined->set_value();
  });
  bool drained = done.wait_for(limit) == std::future_status::ready;
  // stop() abandons queued work so the pending join returns and the joiner can be joined.
  if (!drained) runtime_.stop();
  joiner.join();
  return drained;
}

void HostHarness::start() {
  HostCallbacks callbacks;
  callbacks.send_signal = [this](const std::string&, Json message) {
    {
      std::lock_guard lock(log.mutex);
      // The signal is logged before it is relayed, so tests see it whether or not signal_relay is
      // set.
      log.signals.push_back(message);
    }
    log.notify();
    if (options.signal_relay) {
      options.signal_relay(message);
    } else {
      viewer.on_host_signal(message);
    }
  };
  callbacks.on_connected = [this](const std::string& id) {
    // Throwing before logging leaves connected empty, letting tests exercise a failing callback.
    if (options.throw_on_connected) throw std::runtime_error("on_connected failed");
    std::lock_guard lock(log.mutex);
    log.connected.push_back(id);
    log.notify();
  };
  callbacks.on_end = [this](const std::string&, const std::string& reason) {
    std::lock_guard lock(log.mutex);
    log.ends.push_back(reason);
    log.notify();
  };
  callbacks.clipboard_get = [this] {
    std::lock_guard lock(log.mutex);
    return log.clipboard_text;
  };
  callbacks.clipboard_set = [this](const std::string& text) {
    // The delay is taken outside the lock, so readers of the log are not held up by a slow write.
    if (options.clipboard_write_time.count() > 0) std::this_thread::sleep_for(options.clipboard_write_time);
    std::lock_guard lock(log.mutex);
    log.clipboard_sets.push_back(text);
    log.notify();
  };
  callbacks.on_file_saved = [this](const std::string&, const std::filesystem::path& saved) {
    std::lock_guard lock(log.mutex);
    log.files_saved.push_back(saved.string());
    log.notify();
  };
  callbacks.on_file_not_saved = [this](const std::string&, const molvex_core::FileNotSaved& failure) {
    std::lock_guard lock(log.mutex);
    log.files_not_saved.emplace_back(failure.problem, failure.wanted.string());
    log.notify();
  };
  callbacks.downloads_dir = [dir = options.downloads] {
    return dir.empty() ? std::filesystem::temp_directory_path() / "Downloads" : dir;
  };
  auto [sender, inbox] = make_host_inbox();
  inbox_ = std::move(sender);
  // start() must come before any inbox_ send, as the inbox is created here; the watchdog watches
  // this same task.
  task_ = host_session_run(runtime_.get_executor(), config, callbacks, std::move(inbox), deps);
  host_session_watchdog(runtime_.get_executor(), config.conn_id, callbacks, task_);
}

std::shared_ptr<molvex_platform::capture::FakeStreamState> HostHarness::current_stream() {
  std::lock_guard lock(capture_mutex_);
  return capture.last;
}

bool HostHarness::push_frame(int phase) {
  // Each call paints the grey ramp shifted by phase into the stream in use and pushes it.
  return push_picture([phase](molvex_platform::capture::PixelBuffer& buffer) { paint_ramp(buffer, phase); });
}

bool HostHarness::push_picture(const std::function<void(molvex_platform::capture::PixelBuffer&)>& paint) {
  return push_painted(current_stream(), paint);
}

}  // namespace molvex_host::testing
