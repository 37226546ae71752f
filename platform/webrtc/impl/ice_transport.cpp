#include "platform/webrtc/impl/ice_transport.hpp"

#include <nice/agent.h>

#include <vector>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "platform/webrtc/impl/ice_transport_glue.hpp"

namespace molvex_platform::webrtc {
namespace {

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find(' ');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

IceState from_nice(NiceComponentState state) {
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED: return IceState::disconnected;
    case NICE_COMPONENT_STATE_GATHERING: return IceState::new_;
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::checking;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::connected;
    case NICE_COMPONENT_STATE_READY: return IceState::completed;
    case NICE_COMPONENT_STATE_FAILED: return IceState::failed;
    default: return IceState::checking;
  }
}

const char* type_name(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

IceCandidateInfo candidate_info(const NiceCandidate* c) {
  IceCandidateInfo info;
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, text);
  info.address = text;
  info.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  info.foundation = c->foundation;
  info.type = type_name(c->type);
  info.priority = c->priority;
  return info;
}

}  // namespace

IceTransport::IceTransport(NetworkThread& thread, IceSettings settings, IceCallbacks callbacks)
    : thread_(thread), settings_(std::move(settings)), callbacks_(std::move(callbacks)),
      liveness_(IceLivenessTimes{settings_.silence_ms, settings_.consent_lost_ms, settings_.failure_hold_ms}),
      consent_(std::make_unique<ConsentChecks>()), glue_(std::make_shared<Glue>()) {
  glue_->owner = this;
}

IceTransport::~IceTransport() {
  stop_watching();
  glue_->owner = nullptr;
  if (socket_ != nullptr) g_object_unref(socket_);
  socket_ = nullptr;
  if (agent_ != nullptr) {
    nice_agent_attach_recv(agent_, stream_id_, kComponent, thread_.context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, glue_.get());
    g_object_unref(agent_);
    agent_ = nullptr;
  }
}

bool IceTransport::prepare() {
  // Consent freshness is ours (check_silence), not libnice's: libnice's version fails the pair when a
  // single consent check goes unanswered for 10 s, which 10% packet loss does within a minute.
  // Keepalives stay binding requests with retransmissions, so the peer answers them.
  auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE);
  agent_ = nice_agent_new_full(thread_.context(), NICE_COMPATIBILITY_RFC5245, options);
  if (agent_ == nullptr) {
    molvex_core::log::warn(kIceTransportLog, "cannot create the ICE agent");
    return false;
  }
  // One property per call: g_object_set stops at the first name a libnice build lacks (upnp).
  g_object_set(agent_, "controlling-mode", settings_.controlling ? TRUE : FALSE, nullptr);
  g_object_set(agent_, "ice-tcp", FALSE, nullptr);  // UDP only
  g_object_set(agent_, "keepalive-conncheck", TRUE, nullptr);
  // Checks 5 ms apart (the least ICE allows) instead of libnice's 20: the offer to connected on
  // loopback took 25 ms, of which 15 were the wait between checks.
  g_object_set(agent_, "stun-pacing-timer", 5u, nullptr);
  // A connectivity check goes 4 times by default and then its pair fails: with 20 % of datagrams
  // lost each way a round trip fails 36 % of the time, so 1.7 % of one-pair connections failed
  // outright. Six sends fail 0.2 % of them. (The first wait is libnice's own, from the check pace.)
  g_object_set(agent_, "stun-max-retransmissions", 5u, nullptr);
  g_object_set(agent_, "force-relay", settings_.force_relay ? TRUE : FALSE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp") != nullptr) {
    g_object_set(agent_, "upnp", FALSE, nullptr);
  }
  if (settings_.servers.stun) {
    g_object_set(agent_, "stun-server", settings_.servers.stun->address.c_str(), "stun-server-port",
                 static_cast<guint>(settings_.servers.stun->port), nullptr);
  }
  for (const auto& text : settings_.local_addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) {
      molvex_core::log::warn(kIceTransportLog, "ignoring a local address that is not an IP address");
      continue;
    }
    nice_agent_add_local_address(agent_, &address);
  }
  stream_id_ = nice_agent_add_stream(agent_, 1);
  if (stream_id_ == 0) {
    molvex_core::log::warn(kIceTransportLog, "cannot add the ICE stream");
    return false;
  }
  for (const auto& relay : settings_.servers.relays) {
    if (!nice_agent_set_relay_info(agent_, stream_id_, kComponent, relay.endpoint.address.c_str(),
                                   relay.endpoint.port, relay.username.c_str(), relay.credential.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP)) {
      molvex_core::log::warn(kIceTransportLog, "libnice refused a TURN server");
      molvex_core::log::debug(kIceTransportLog, "refused TURN server {}:{}", relay.endpoint.address, relay.endpoint.port);
    }
  }

  g_signal_connect(agent_, "new-candidate-full",
                   G_CALLBACK(+[](NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
                     auto* glue = static_cast<Glue*>(data);
                     if (glue->owner == nullptr || !glue->owner->callbacks_.on_candidate) return;
                     gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
                     if (sdp == nullptr) return;
                     std::string_view line(sdp);
                     if (line.starts_with("a=")) line.remove_prefix(2);
                     std::string text(line);
                     g_free(sdp);
                     glue->owner->callbacks_.on_candidate(std::move(text));
                   }),
                   glue_.get());
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer data) {
                     auto* glue = static_cast<Glue*>(data);
                     if (glue->owner != nullptr) glue->owner->server_gathering_.gathering_done();
                     if (glue->owner && glue->owner->callbacks_.on_gathering_done) {
                       glue->owner->callbacks_.on_gathering_done();
                     }
                   }),
                   glue_.get());
  g_signal_connect(agent_, "new-selected-pair-full",
                   G_CALLBACK(+[](NiceAgent*, guint, guint component, NiceCandidate*, NiceCandidate*, gpointer data) {
                     auto* glue = static_cast<Glue*>(data);
                     if (component == kComponent && glue->owner != nullptr) glue->owner->tune_selected_socket();
                   }),
                   glue_.get());
  g_signal_connect(agent_, "component-state-changed",
                   G_CALLBACK(+[](NiceAgent*, guint, guint component, guint state, gpointer data) {
                     IceTransport* self = static_cast<Glue*>(data)->owner;
                     if (component != kComponent || self == nullptr) return;
                     IceState mapped = from_nice(static_cast<NiceComponentState>(state));
                     // libnice starts (and may idle) in its "disconnected" state: that is our "new"
                     // until a pair has worked.
                     if (mapped == IceState::disconnected && !self->liveness_.was_usable()) mapped = IceState::new_;
                     if (!self->liveness_.over()) {
                       molvex_core::log::debug(kIceTransportLog, "libnice: {}", ice_state_name(mapped));
                     }
                     self->liveness_.agent_state(mapped, molvex_core::now_ms());
                     self->report();
                   }),
                   glue_.get());
  nice_agent_attach_recv(
      agent_, stream_id_, kComponent, thread_.context(),
      +[](NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        if (glue->owner == nullptr) return;
        glue->owner->on_receive(Bytes(reinterpret_cast<const std::uint8_t*>(buffer), length));
      },
      glue_.get());
  return true;
}

void IceTransport::set_controlling(bool controlling) {
  settings_.controlling = controlling;
  if (agent_ != nullptr) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

bool IceTransport::gather() {
  if (agent_ == nullptr) return false;
  server_gathering_.before_gather(agent_);
  if (!nice_agent_gather_candidates(agent_, stream_id_)) {
    server_gathering_.finish();
    molvex_core::log::warn(kIceTransportLog, "candidate gathering failed to start");
    return false;
  }
  server_gathering_.after_gather(agent_, stream_id_, kComponent, settings_.servers.relays);
  thread_.schedule(silence_timer_, 1000, [this] { check_silence(); });
  return true;
}

IceCredentials IceTransport::local_credentials() const {
  IceCredentials out;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (agent_ && nice_agent_get_local_credentials(agent_, stream_id_, &ufrag, &pwd)) {
    out.ufrag = ufrag;
    out.pwd = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  return out;
}

bool IceTransport::set_remote_credentials(const IceCredentials& remote) {
  if (agent_ == nullptr || remote.ufrag.empty() || remote.pwd.empty()) return false;
  if (!nice_agent_set_remote_credentials(agent_, stream_id_, remote.ufrag.c_str(), remote.pwd.c_str())) return false;
  consent_->set_credentials(local_credentials().ufrag, remote.ufrag, remote.pwd);
  return true;
}

RemoteCandidateResult IceTransport::add_remote_candidate(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  auto fields = split_spaces(line);
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  if (fields.size() < 8 || !fields[0].starts_with("candidate:") || fields[6] != "typ") {
    return RemoteCandidateResult::invalid;
  }
  if (!molvex_core::ascii_equals_nocase(fields[2], "udp")) return RemoteCandidateResult::ignored;
  if (fields[1] != "1") return RemoteCandidateResult::ignored;  // RTCP component: we mux
  if (fields[4].ends_with(".local")) {
    molvex_core::log::debug(kIceTransportLog, "dropping mDNS candidate {}", fields[4]);
    return RemoteCandidateResult::ignored;
  }
  if (agent_ == nullptr) return RemoteCandidateResult::invalid;
  std::string sdp = "a=" + std::string(line);
  NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_id_, sdp.c_str());
  if (candidate == nullptr) return RemoteCandidateResult::invalid;
  GSList* list = g_slist_append(nullptr, candidate);
  int added = nice_agent_set_remote_candidates(agent_, stream_id_, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (added > 0) server_gathering_.peer_added();
  return added >= 0 ? RemoteCandidateResult::added : RemoteCandidateResult::invalid;
}

void IceTransport::remote_gathering_done() {
  if (agent_ != nullptr) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

// The one place a test's hook sees our datagrams (production has none). What it drops is lost, as
// on the wire, as far as the sender can tell; what it holds goes to `later` after its delay (or on
// at once, without a `later`); the rest goes on by the production path.
bool IceTransport::gate(PacketDirection direction, Bytes packet, Later later) {
  if (!settings_.hook) return true;
  const PacketVerdict verdict = settings_.hook(direction, packet);
  if (verdict.drop) return false;
  if (verdict.delay_ms == 0 || later == nullptr) return true;
  std::weak_ptr<Glue> weak = glue_;
  thread_.post_after(verdict.delay_ms, [weak, later, copy = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
    if (auto glue = weak.lock(); glue && glue->owner) (glue->owner->*later)(copy);
  });
  return false;
}

bool IceTransport::send(Bytes packet) {
  if (!gate(PacketDirection::send, packet, &IceTransport::send_later)) return true;
  return send_now(packet);
}

void IceTransport::send_later(Bytes packet) { (void)send_now(packet); }

bool IceTransport::send_now(Bytes packet) {
  // agent_ and stream_id_ are set before the first packet can be sent and stay until the
  // transport is destroyed on the network thread, after its senders stopped.
  if (agent_ == nullptr || packet.empty()) return false;
  int sent = nice_agent_send(agent_, stream_id_, kComponent, static_cast<guint>(packet.size()),
                             reinterpret_cast<const gchar*>(packet.data()));
  if (sent < 0) return false;
  bytes_sent_ += packet.size();
  last_send_ms_ = molvex_core::now_ms();
  return true;
}

void IceTransport::on_receive(Bytes packet) {
  if (gate(PacketDirection::receive, packet, &IceTransport::receive_now)) receive_now(packet);
}

void IceTransport::receive_now(Bytes packet) {
  // Counted for the statistics only: anyone can send from the peer's address, and only the layers
  // above can tell what the peer sent (peer_authenticated()).
  bytes_received_ += packet.size();
  last_receive_ms_ = molvex_core::now_ms();
  deliver(packet);
}

void IceTransport::peer_authenticated() {
  liveness_.authenticated(molvex_core::now_ms());
  report();
}

void IceTransport::check_silence() {
  if (liveness_.over()) return;
  thread_.schedule(silence_timer_, std::min<std::uint32_t>(1000, settings_.silence_ms), [this] { check_silence(); });
  liveness_.tick(molvex_core::now_ms());
  report();
}

void IceTransport::report() {
  const IceState next = liveness_.state();
  if (next == state_ || state_ == IceState::closed) return;
  if (next == IceState::failed) {
    consent_timer_.cancel();  // no more checks: the peer no longer consents (RFC 7675 section 5.1)
    silence_timer_.cancel();
    if (liveness_.was_usable()) {
      molvex_core::log::info(kIceTransportLog, "nothing authenticated from the peer for {} ms: consent lost",
                             molvex_core::now_ms() - liveness_.last_authenticated_ms());
    } else {
      molvex_core::log::info(kIceTransportLog, "no pair worked, and libnice stayed failed for {} ms",
                             settings_.failure_hold_ms);
    }
  } else if (next == IceState::disconnected) {
    molvex_core::log::debug(kIceTransportLog, "nothing authenticated from the peer for {} ms", settings_.silence_ms);
  }
  set_state(next);
}

void IceTransport::set_state(IceState state) {
  if (state == state_) return;
  state_ = state;
  molvex_core::log::debug(kIceTransportLog, "ICE {}", ice_state_name(state));
  if (callbacks_.on_state) callbacks_.on_state(state);
}

std::optional<IcePairInfo> IceTransport::selected_pair() const {
  if (agent_ == nullptr) return std::nullopt;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) || !local || !remote) {
    return std::nullopt;
  }
  return IcePairInfo{candidate_info(local), candidate_info(remote)};
}

// What both ends of the transport stop first, in this order: the TURN watch, our sockets beside
// libnice's and the direct route, then the timers. The agent goes after (close(): once its TURN
// allocations are released; the destructor: at once).
void IceTransport::stop_watching() {
  server_gathering_.finish();
  close_local_sockets();
  direct_.reset();
  silence_timer_.cancel();
  consent_timer_.cancel();
  channel_bind_timer_.cancel();
}

void IceTransport::close(std::uint32_t bound_ms, std::function<void()> done) {
  stop_watching();
  liveness_.close();
  set_state(IceState::closed);
  struct Closing {
    std::function<void()> done;
    Timer timer;
    void finish() {
      timer.cancel();
      if (auto fn = std::move(done)) {
        done = nullptr;
        fn();
      }
    }
  };
  auto closing = std::make_shared<Closing>();
  closing->done = std::move(done);
  if (agent_ == nullptr) {
    closing->finish();
    return;
  }
  // Deallocating TURN relays needs a round trip to the server: wait for it, but never past bound_ms.
  thread_.schedule(closing->timer, bound_ms, [closing] { closing->finish(); });
  nice_agent_close_async(
      agent_,
      +[](GObject*, GAsyncResult*, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<Closing>*>(data);
        (*holder)->finish();
        delete holder;
      },
      new std::shared_ptr<Closing>(closing));
}

}  // namespace molvex_platform::webrtc
