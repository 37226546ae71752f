/*
 * Implements a peer connection on a private NetworkThread. init creates the thread and, on it, the
 * TransportStack, MediaSession, optional DataTransport and Negotiation, routing the stack's
 * callbacks to them. Most public calls run on the network thread through on_network, which returns
 * a fixed "closed" value once closing_ is set or the call cannot run. When both descriptions are
 * set, after_descriptions configures the transports once and replays buffered candidates. close
 * posts a staged teardown ending in finish_close, which ends the tracks, fires the last callbacks
 * and fulfils closed_promise_, which every closer waits on.
 */
#include "platform/webrtc/impl/peer_connection_impl.hpp"

#include <thread>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "platform/webrtc/impl/demux.hpp"
#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/local_addresses.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kPeerConnectionImplLog = "webrtc::pc";
// close(): the ICE agent gets this long to release TURN allocations; the whole close a little more.
constexpr std::uint32_t kIceCloseBoundMs = 1500;
// Each closer waits this long on closed_future_ before joining the thread. The margin over
// kIceCloseBoundMs leaves room for the steps after the ICE close.
constexpr auto kCloseBound = std::chrono::milliseconds(3000);
// Counts only candidates given to add_ice_candidate before configuration. Candidates written
// inside the remote description are queued without this check.
constexpr std::size_t kPendingCandidateLimit = 256;

}  // namespace

// The shared future is taken here, once, so every closer can copy it later.
PeerConnectionImpl::PeerConnectionImpl(Configuration config, PeerConnectionCallbacks callbacks)
    : config_(std::move(config)), callbacks_(std::move(callbacks)), closed_future_(closed_promise_.get_future()) {}

PeerConnectionImpl::~PeerConnectionImpl() {
  // Without net_, init never ran and nothing was created on a thread.
  if (!net_) return;
  if (net_->on_thread()) {
    // The last handle went inside one of our own callbacks: tear down here, on the network thread,
    // and let another thread wait for the loop to end.
    data_.reset();
    // data_ and media_ go before stack_, since their hooks call into stack_.
    media_.reset();
    stack_.reset();
    net_->stop();
    // join() returns at once on the network thread itself, so a detached thread takes ownership
    // and destroys the NetworkThread, which joins the loop there.
    std::thread([net = std::move(net_)]() mutable { net.reset(); }).detach();
    return;
  }
  // close waits for the teardown and joins the loop, so the resets below run with no network
  // thread left.
  close();
  data_.reset();
  media_.reset();
  stack_.reset();  // the loop has ended: nothing else touches the transports now
}

RtcStatus PeerConnectionImpl::init() {
  certificate_ = Certificate::generate();
  if (!certificate_) return RtcError{"cannot create the DTLS certificate"};
  // The certificate comes first: without it there is no fingerprint for Negotiation.
  net_ = std::make_unique<NetworkThread>("molvex-rtc-net");
  IceSettings ice;
  ice.servers = resolve_ice_servers(config_.ice_servers);
  ice.local_addresses = config_.local_addresses.empty() ? ipv4_interface_addresses() : config_.local_addresses;
  ice.force_relay = config_.force_relay;
  ice.hook = config_.packet_hook;
  // Everything is built inside this call, on the network thread. `[&]` borrows `ice` and `this`
  // from this frame, and call waits out fn once it has started.
  auto ok = net_->call([&]() -> RtcStatus {
    StackCallbacks cb;
    cb.on_candidate = [this](std::string line) {
      // negotiation_ is only created at the end of this lambda; until then no candidate is
      // reported.
      if (!live() || !callbacks_.on_candidate || !negotiation_) return;
      auto target = negotiation_->candidate_target();
      IceCandidate c{std::move(line), target.mid, target.mline_index, stack_->local_credentials().ufrag};
      callbacks_.on_candidate(c);
    };
    cb.on_gathering_done = [this] {
      if (live() && callbacks_.on_gathering_done) callbacks_.on_gathering_done();
    };
    cb.on_ice_state = [this](IceState s) {
      if (live() && callbacks_.on_ice_state) callbacks_.on_ice_state(static_cast<IceConnectionState>(s));
    };
    cb.on_change = [this] { recompute_state(); };
    cb.on_rtp = [this](Bytes p) { media_->on_receive_rtp(p); };
    cb.on_rtcp = [this](Bytes p) { media_->on_receive_rtcp(p); };
    cb.on_dtls_state = [this](DtlsState s, DtlsRole role) {
      if (data_) data_->on_dtls_state(s, role);
    };
    cb.on_data = [this](Bytes p) {
      if (data_) data_->receive(p);
    };
    // The stack is created before media_ and data_ because their hooks call into it.
    stack_ = std::make_unique<TransportStack>(*net_, std::move(ice), certificate_, std::move(cb));
    MediaSessionHooks hooks;
    hooks.send = [this](Bytes p) { return stack_->send_media(p); };
    media_ = std::make_unique<MediaSession>(*net_, stats_, std::move(hooks));
    if (config_.media.data_channel) {
      DataTransportHooks data_hooks;
      data_hooks.send_records = [this](const PacketBatch& packets) { stack_->send_data(packets); };
      data_hooks.on_channel = [this](std::shared_ptr<DataChannel> channel) {
        if (live() && callbacks_.on_data_channel) callbacks_.on_data_channel(std::move(channel));
      };
      data_ = std::make_unique<DataTransport>(*net_, std::move(data_hooks));
    }
    if (!stack_->prepare()) return RtcError{"cannot create the ICE agent"};
    negotiation_ = std::make_unique<Negotiation>(config_.media, certificate_->fingerprint());
    // local_transport reads these credentials, so they must be in place before any offer or answer
    // is made.
    negotiation_->set_local_ice(stack_->local_credentials());
    return std::nullopt;
  });
  // No value when the thread stopped or did not start fn within call's wait.
  if (!ok) return RtcError{"the network thread did not start"};
  return *ok;
}

template <class R, class F>
R PeerConnectionImpl::on_network(F fn, R closed_value) {
  // Once close() has set closing_, for example, create_offer returns "the connection is closed"
  // without posting anything.
  if (closing_.load()) return closed_value;
  auto result = net_->call(std::move(fn));
  if (!result) return closed_value;
  return std::move(*result);
}

RtcResult<std::shared_ptr<LocalVideoTrack>> PeerConnectionImpl::add_video_track(const VideoTrackInit& init) {
  using R = RtcResult<std::shared_ptr<LocalVideoTrack>>;
  return on_network<R>(
      [&]() -> R {
        // One track at most, and only before any description exists, since set_video_send has to
        // come before the offer or answer it goes into.
        if (local_track_) return RtcError{"a video track was already added"};
        if (negotiation_->local_description() || negotiation_->has_remote()) {
          return RtcError{"tracks must be added before the offer or answer"};
        }
        if (init.ssrc == 0) return RtcError{"the track needs an SSRC"};
        local_track_ = std::make_shared<LocalVideoTrack>(weak_from_this(), init.ssrc);
        cname_ = init.cname;
        negotiation_->set_video_send({init.ssrc, init.fec_ssrc, init.cname, init.stream_id, init.track_id});
        return local_track_;
      },
      R{RtcError{"the connection is closed"}});
}

RtcResult<std::shared_ptr<DataChannel>> PeerConnectionImpl::create_data_channel(std::string label,
                                                                                DataChannelInit init) {
  // Runs on the calling thread, straight into data_, not through on_network.
  if (closing_.load()) return RtcError{"the connection is closed"};
  if (!data_) return RtcError{"data channels are not enabled for this connection"};
  auto created = data_->create_channel(std::move(label), std::move(init));
  if (!created.channel) return RtcError{created.error};
  return created.channel;
}

RtcResult<Description> PeerConnectionImpl::create_offer() {
  return on_network<RtcResult<Description>>([&] { return negotiation_->create_offer(); },
                                            RtcError{"the connection is closed"});
}

RtcResult<Description> PeerConnectionImpl::create_answer() {
  return on_network<RtcResult<Description>>([&] { return negotiation_->create_answer(); },
                                            RtcError{"the connection is closed"});
}

RtcStatus PeerConnectionImpl::set_local_description(const Description& description) {
  return on_network<RtcStatus>(
      [&]() -> RtcStatus {
        if (auto error = negotiation_->set_local(description)) return error;
        // The side that made the offer takes the controlling ICE role; gathering starts only once
        // our description is set.
        stack_->set_controlling(negotiation_->is_offerer());
        if (!stack_->gather()) return RtcError{"candidate gathering failed"};
        after_descriptions();
        return std::nullopt;
      },
      RtcError{"the connection is closed"});
}

RtcStatus PeerConnectionImpl::set_remote_description(const Description& description) {
  return on_network<RtcStatus>(
      [&]() -> RtcStatus {
        if (auto error = negotiation_->set_remote(description)) return error;
        // Candidates written in the remote description are queued like early trickled ones and
        // applied by after_descriptions.
        for (const auto& line : negotiation_->remote_candidates()) pending_candidates_.push_back(line);
        if (negotiation_->remote_end_of_candidates()) pending_end_of_candidates_ = true;
        after_descriptions();
        return std::nullopt;
      },
      RtcError{"the connection is closed"});
}

void PeerConnectionImpl::after_descriptions() {
  // configured_ makes this run once, on the first call where both descriptions and the agreed
  // media are known.
  if (configured_ || !negotiation_->complete()) return;
  configured_ = true;
  const auto& negotiated = negotiation_->negotiated();
  bool media = negotiated.video.has_value();
  stack_->configure(
      negotiation_->remote_ice(), negotiation_->dtls_role(),
      [this](std::string_view fingerprint) { return negotiation_->matches_remote_fingerprint(fingerprint); }, media);
  // Queued candidates are applied only after configure has given the stack the remote credentials
  // and DTLS role.
  for (const auto& line : pending_candidates_) apply_candidate(line);
  pending_candidates_.clear();
  if (pending_end_of_candidates_) stack_->remote_gathering_done();
  if (negotiated.video && negotiated.video->receive) {
    // A remote track exists only when the agreed video section receives.
    remote_track_ = std::make_shared<RemoteVideoTrack>(negotiated.video->mid);
  }
  if (negotiated.video) {
    // Our track is handed over only when the agreed video section sends.
    media_->configure(*negotiated.video, cname_, config_.media.video_features.flexfec,
                      negotiated.video->send ? local_track_ : nullptr, remote_track_);
  }
  if (data_) data_->configure(negotiated.data);
  // on_track fires after media_ has been configured with the track.
  if (remote_track_ && live() && callbacks_.on_track) callbacks_.on_track(remote_track_);
  recompute_state();
}

void PeerConnectionImpl::apply_candidate(const std::string& line) {
  // Candidates replayed from the queue or the description are only logged when invalid;
  // add_ice_candidate reports the same failure as an error.
  if (stack_->add_remote_candidate(line) == RemoteCandidateResult::invalid) {
    molvex_core::log::debug(kPeerConnectionImplLog, "remote candidate not understood");
  }
}

RtcStatus PeerConnectionImpl::add_ice_candidate(const IceCandidate& candidate) {
  return on_network<RtcStatus>(
      [&]() -> RtcStatus {
        // An empty candidate marks the end of remote candidates; before configuration it is
        // remembered and applied in after_descriptions.
        if (candidate.candidate.empty()) {
          if (configured_) {
            stack_->remote_gathering_done();
          } else {
            pending_end_of_candidates_ = true;
          }
          return std::nullopt;
        }
        std::string_view line = candidate.candidate;
        // Accepts both "a=candidate:..." and "candidate:...", queued or passed on without the
        // "a=".
        if (line.starts_with("a=")) line.remove_prefix(2);
        if (!line.starts_with("candidate:")) return RtcError{"not an ICE candidate"};
        if (!configured_) {
          // For example, the 256th early candidate is still queued, and the 257th is refused.
          if (pending_candidates_.size() >= kPendingCandidateLimit) return RtcError{"too many early candidates"};
          pending_candidates_.emplace_back(line);
          return std::nullopt;
        }
        if (stack_->add_remote_candidate(line) == RemoteCandidateResult::invalid) {
          return RtcError{"the ICE candidate could not be parsed"};
        }
        return std::nullopt;
      },
      RtcError{"the connection is closed"});
}

std::optional<Description> PeerConnectionImpl::local_description() {
  return on_network<std::optional<Description>>([&] { return negotiation_->local_description(); }, std::nullopt);
}

std::optional<Description> PeerConnectionImpl::remote_description() {
  return on_network<std::optional<Description>>([&] { return negotiation_->remote_description(); }, std::nullopt);
}

void PeerConnectionImpl::recompute_state() {
  if (closing_.load() || !stack_) return;
  // failed_ latches: once failed, later stack states are ignored.
  PeerConnectionState next = failed_ ? PeerConnectionState::failed : stack_->state();
  if (next == PeerConnectionState::failed) failed_ = true;  // no ICE restart: failed stays failed
  // on_state fires only on a change.
  if (next == state_.load()) return;
  state_ = next;
  molvex_core::log::debug(kPeerConnectionImplLog, "connection {}", to_string(next));
  if (live() && callbacks_.on_state) callbacks_.on_state(next);
}

RtcStatus PeerConnectionImpl::send_rtp(std::span<const std::uint8_t> packet) {
  if (closing_.load()) return RtcError{"the connection is closed"};
  if (classify_packet(packet) != PacketClass::rtp) return RtcError{"not an RTP packet"};
  // Refused before the pipeline, so the NACK history and sender report count only what left.
  if (!stack_->media_ready()) {
    // "Not yet" would have the caller wait for something that will not come.
    if (state_.load() == PeerConnectionState::failed) return RtcError{"the connection has failed"};
    // Also given while the connection is still being set up or is connecting.
    return RtcError{"the transport is not connected yet"};
  }
  return media_->send(packet);
}

RtcStatus PeerConnectionImpl::send_rtcp(std::span<const std::uint8_t> packet) {
  // RTCP skips the media pipeline and the readiness check: it goes straight to the transport,
  // which reports its own error.
  if (classify_packet(packet) != PacketClass::rtcp) return RtcError{"not an RTCP packet"};
  if (closing_.load()) return RtcError{"the connection is closed"};
  return stack_->send_media(packet);
}

StatsReport PeerConnectionImpl::get_stats() {
  return on_network<StatsReport>(
      [&] {
        ConnectionStats::Inputs in;
        // Unix time in seconds with millisecond precision, for example 1500 ms after the epoch
        // gives 1.5.
        in.timestamp_s = static_cast<double>(molvex_core::now_unix_ms()) / 1000.0;
        in.ice_state = stack_->ice_state();
        in.dtls_state = stack_->dtls_state();
        in.pair = stack_->ice().selected_pair();
        in.socket = stack_->ice().socket_info();
        in.bytes_sent = stack_->ice().bytes_sent();
        in.bytes_received = stack_->ice().bytes_received();
        in.last_receive_ms = stack_->ice().last_receive_ms();
        in.last_send_ms = stack_->ice().last_send_ms();
        in.now_ms = molvex_core::now_ms();
        // Video stats need the agreed media, which exists only once negotiation is complete.
        if (negotiation_->complete()) in.video = negotiation_->negotiated().video;
        return stats_.report(in);
      },
      StatsReport{});
}

void PeerConnectionImpl::release() {
  // The owner let go: from here on nothing calls into its callbacks' captures.
  callbacks_live_ = false;
  if (net_ && net_->on_thread()) {
    // Inside one of our own callbacks: close from another thread, which can wait for this one.
    std::thread([self = shared_from_this()] { self->close(); }).detach();
    return;
  }
  close();
}

void PeerConnectionImpl::close() {
  if (!net_) return;
  // Only the first caller posts the teardown; later callers just wait for it.
  bool first = !closing_.exchange(true);
  if (first) {
    bool posted = net_->post([this] {
      // The SCTP ABORT is posted while data_ closes, so it goes out ahead of DTLS close_notify.
      if (data_) data_->close();
      // Posted as its own task so that whatever data_->close posted runs first. If the thread no
      // longer takes work, finishing happens here.
      bool queued = net_->post([this] { stack_->close(kIceCloseBoundMs, [this] { finish_close(); }); });
      if (!queued) finish_close();
    });
    // The thread already stopped, so nothing posted would run.
    if (!posted) finish_close();
  }
  if (net_->on_thread()) return;  // from one of our callbacks: the destructor joins later
  std::shared_future<void> done = closed_future_;  // each closer waits on its own copy
  // Each caller copies the shared future, so several closers can wait on it at once.
  const bool finished = done.wait_for(kCloseBound) == std::future_status::ready;
  if (!finished && first) molvex_core::log::warn(kPeerConnectionImplLog, "close did not finish in time; stopping the network thread");
  net_->join();  // one closer joins, any other waits here for it
  if (finished) return;
  // Only the first closer does the late cleanup; the others wait again for it to fulfil the
  // promise.
  if (first) {
    // The loop ended before it got to the close: nothing runs on the network thread any more, so
    // end the channels and tracks here, or their readers would wait forever and "closed" never fire.
    if (data_) data_->close();
    finish_close();
  } else {
    done.wait_for(kCloseBound);
  }
}

// Runs on the network thread, or on the first closer's thread when the loop ended first.
void PeerConnectionImpl::finish_close() {
  media_->stop();
  if (local_track_) local_track_->rtcp_queue().end();
  if (remote_track_) remote_track_->end();
  state_ = PeerConnectionState::closed;
  // Moved out first: a callback may drop the last handle, and nothing may fire after "closed".
  auto callbacks = std::move(callbacks_);
  callbacks_ = {};
  if (live()) {
    callbacks_live_ = false;
    if (callbacks.on_state) callbacks.on_state(PeerConnectionState::closed);
    if (callbacks.on_closed) callbacks.on_closed();
  }
  // A second call to finish_close leaves the promise as it was: set_value throws std::future_error
  // on a promise that is already set, and that is swallowed here.
  try {
    closed_promise_.set_value();
  } catch (const std::future_error&) {
  }
}

}  // namespace molvex_platform::webrtc
