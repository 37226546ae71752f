#include "platform/webrtc/impl/ice_transport.hpp"

#include <algorithm>
#include <glib-unix.h>
#include <nice/agent.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "platform/webrtc/impl/udp_batch.hpp"
#include "platform/webrtc/impl/udp_socket_tuning.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kIceTransportLog = "webrtc::ice";
constexpr unsigned kComponent = 1;  // rtcp-mux and BUNDLE: one component carries everything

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

std::string_view ice_state_name(IceState state) {
  switch (state) {
    case IceState::new_: return "new";
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::completed: return "completed";
    case IceState::disconnected: return "disconnected";
    case IceState::failed: return "failed";
    case IceState::closed: return "closed";
  }
  return "new";
}

// libnice's signals and our delayed packets hold this, never the transport itself: the transport
// clears `owner` when it goes, and whatever fires later finds nothing to call.
struct IceTransport::Glue {
  IceTransport* owner = nullptr;
  IceState nice_state = IceState::new_;
  bool was_usable = false;
  std::unique_ptr<UdpReceiver> receiver;  // the data socket's buffers: here, so a read outlives a transport it ends
  std::uint64_t stray = 0;  // datagrams on the data socket from no address it was steered for
};

namespace {

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Datagrams handled per wake-up at most, so libnice's sources and timers get their turn.
constexpr std::size_t kDataReadsPerWake = 512;
// Peers the data socket remembers having been steered for; libnice selects a new pair a few times
// at most.
constexpr std::size_t kDataPeersMax = 8;
// How long the watch on libnice's socket rests after each look: the peer's consent checks come
// seconds apart, and libnice must get every turn to read in between.
constexpr std::uint32_t kStunWatchRestMs = 200;

// A STUN Binding message (request, indication or answer): the peer's consent checks, keepalives and
// its answers to ours.
bool is_stun_binding(std::span<const std::uint8_t> head) {
  if (head.size() < 8 || (head[0] & 0xC0) != 0) return false;
  const unsigned type = static_cast<unsigned>(head[0]) << 8 | head[1];
  const bool binding = (type & 0x3EEF) == 0x0001;  // the method bits, without the class bits
  return binding && head[4] == 0x21 && head[5] == 0x12 && head[6] == 0xA4 && head[7] == 0x42;
}

}  // namespace

IceTransport::IceTransport(NetworkThread& thread, IceSettings settings, IceCallbacks callbacks)
    : thread_(thread), settings_(std::move(settings)), callbacks_(std::move(callbacks)),
      glue_(std::make_shared<Glue>()) {
  glue_->owner = this;
}

IceTransport::~IceTransport() {
  server_gathering_.finish();
  stop_stun_watch();
  close_data_socket();
  direct_.reset();
  glue_->owner = nullptr;
  silence_timer_.cancel();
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
                     if (glue->owner != nullptr) glue->owner->server_gathering_.finish();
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
                     auto* glue = static_cast<Glue*>(data);
                     if (component != kComponent) return;
                     IceState mapped = from_nice(static_cast<NiceComponentState>(state));
                     // libnice starts (and may idle) in its "disconnected" state: that is our "new"
                     // until a pair has worked.
                     if (mapped == IceState::disconnected && !glue->was_usable) mapped = IceState::new_;
                     if (ice_usable(mapped)) glue->was_usable = true;
                     glue->nice_state = mapped;
                     if (glue->owner == nullptr || glue->owner->consent_lost_) return;
                     glue->owner->silent_ = false;
                     glue->owner->last_receive_ms_ = molvex_core::now_ms();
                     glue->owner->set_state(glue->nice_state);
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
  return nice_agent_set_remote_credentials(agent_, stream_id_, remote.ufrag.c_str(), remote.pwd.c_str());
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
  return added >= 0 ? RemoteCandidateResult::added : RemoteCandidateResult::invalid;
}

void IceTransport::remote_gathering_done() {
  if (agent_ != nullptr) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

bool IceTransport::send(Bytes packet) {
  if (settings_.hook) {
    PacketVerdict verdict = settings_.hook(PacketDirection::send, packet);
    if (verdict.drop) return true;  // lost on the wire, as far as the sender can tell
    if (verdict.delay_ms > 0) {
      std::weak_ptr<Glue> weak = glue_;
      thread_.post_after(verdict.delay_ms, [weak, copy = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
        if (auto glue = weak.lock(); glue && glue->owner) glue->owner->send_now(copy);
      });
      return true;
    }
  }
  return send_now(packet);
}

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

void IceTransport::send_batch(const PacketBatch& packets) {
  if (settings_.hook || !direct_) {
    for (std::size_t i = 0; i < packets.size(); ++i) send(packets[i]);
    return;
  }
  UdpBatchResult result = send_datagrams(packets, reinterpret_cast<const sockaddr*>(&direct_->to),
                                         direct_->to_length, socket_send_many(direct_->fd), &segment_);
  if (result.sent == 0) return;
  bytes_sent_ += result.sent_bytes;
  last_send_ms_ = molvex_core::now_ms();
}

void IceTransport::on_receive(Bytes packet) {
  if (settings_.hook) {
    PacketVerdict verdict = settings_.hook(PacketDirection::receive, packet);
    if (verdict.drop) return;
    if (verdict.delay_ms > 0) {
      std::weak_ptr<Glue> weak = glue_;
      thread_.post_after(verdict.delay_ms, [weak, copy = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
        auto glue = weak.lock();
        if (!glue || glue->owner == nullptr) return;
        IceTransport* self = glue->owner;
        self->bytes_received_ += copy.size();
        self->heard_from_peer();
        self->deliver(copy);
      });
      return;
    }
  }
  bytes_received_ += packet.size();
  heard_from_peer();
  deliver(packet);
}

void IceTransport::heard_from_peer() {
  last_receive_ms_ = molvex_core::now_ms();
  if (silent_ && !consent_lost_) {
    silent_ = false;
    set_state(glue_->nice_state);
  }
}

// libnice answers the peer's consent checks and keepalives itself and hands none of them up, yet on
// a session that carries no data for a while they are all the peer sends. A look at the head of the
// selected socket's queue (before libnice reads it) now and then tells whether the peer is there.
void IceTransport::watch_peer_stun() {
  stop_stun_watch();
  if (socket_ == nullptr || consent_lost_) return;
  stun_watch_ = g_unix_fd_source_new(g_socket_get_fd(socket_), G_IO_IN);
  // Before libnice's own read of the socket; the watch goes after one look, so libnice is never
  // held off by it.
  g_source_set_priority(stun_watch_, G_PRIORITY_DEFAULT - 1);
  g_source_set_callback(
      // An fd source calls back with the descriptor and condition; the cast goes through void (*)(),
      // as G_SOURCE_FUNC does.
      stun_watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* glue = static_cast<Glue*>(data);
        IceTransport* self = glue->owner;
        if (self == nullptr) return G_SOURCE_REMOVE;
        std::uint8_t head[20];  // a STUN header
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        const std::span<const std::uint8_t> seen(head, n > 0 ? static_cast<std::size_t>(n) : 0);
        // A test's hook that makes us deaf must silence the peer's STUN too, though libnice still
        // answers it.
        const bool lost = self->settings_.hook && self->settings_.hook(PacketDirection::receive, seen).drop;
        if (!lost && is_stun_binding(seen) && self->is_peer_address(from)) self->heard_from_peer();
        g_source_unref(self->stun_watch_);
        self->stun_watch_ = nullptr;
        self->thread_.schedule(self->stun_watch_timer_, kStunWatchRestMs, [self] { self->watch_peer_stun(); });
        return G_SOURCE_REMOVE;
      })),
      glue_.get(), nullptr);
  g_source_attach(stun_watch_, thread_.context());
}

void IceTransport::stop_stun_watch() {
  stun_watch_timer_.cancel();
  if (stun_watch_ != nullptr) {
    g_source_destroy(stun_watch_);
    g_source_unref(stun_watch_);
    stun_watch_ = nullptr;
  }
}

bool IceTransport::is_peer_address(const sockaddr_storage& from) const {
  return (direct_ && same_address(direct_->to, from)) || steered_from(from);
}

void IceTransport::tune_selected_socket() {
  direct_.reset();
  stop_stun_watch();
  // A relayed pair has no socket of its own to tune (libnice gives none).
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_id_, kComponent);
  if (socket == nullptr) {
    close_data_socket();
    return;
  }
  if (socket == socket_) {
    g_object_unref(socket);
  } else {
    if (socket_ != nullptr) g_object_unref(socket_);
    socket_ = socket;
    const int granted = widen_udp_buffers(g_socket_get_fd(socket_));
    molvex_core::log::debug(kIceTransportLog, "selected socket's receive buffer: {} bytes", granted);
  }
  // Bursts go straight to the peer only from a plain UDP socket: a relayed pair's datagrams must
  // be wrapped for the TURN server, which only libnice does.
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) || !local || !remote ||
      local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
      remote->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    close_data_socket();
    return;
  }
  DirectRoute route;
  route.fd = g_socket_get_fd(socket_);
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&route.to));
  if (route.fd < 0) return;
  if (route.to.ss_family == AF_INET) {
    route.to_length = sizeof(sockaddr_in);
  } else if (route.to.ss_family == AF_INET6) {
    route.to_length = sizeof(sockaddr_in6);
  } else {
    close_data_socket();
    return;
  }
  direct_ = route;
  watch_peer_stun();
  // Receiving in bursts needs no relay's wrapping either, and a hook that injects loss sees every
  // datagram through on_receive just the same.
  if (data_beside_fd_ != route.fd) {
    open_data_socket(route.fd, route.to);
  } else {
    steer_data_socket(route.to);
  }
}

void IceTransport::open_data_socket(int ice_fd, const sockaddr_storage& peer) {
  close_data_socket();
  const int fd = open_steered_data_socket(ice_fd, peer);
  if (fd < 0) {
    molvex_core::log::debug(kIceTransportLog, "receiving through libnice only");
    return;
  }
  if (!glue_->receiver) glue_->receiver = std::make_unique<UdpReceiver>();
  data_fd_ = fd;
  data_beside_fd_ = ice_fd;
  data_peers_.assign(1, peer);
  data_source_ = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(
      data_source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* glue = static_cast<Glue*>(data);
        IceTransport* self = glue->owner;
        if (self == nullptr || self->data_fd_ < 0) return G_SOURCE_CONTINUE;
        // Held for the read: a delivery may end the transport, which only clears `owner`.
        std::shared_ptr<Glue> keep = self->glue_;
        const int fd = self->data_fd_;
        keep->receiver->receive(fd, kDataReadsPerWake, [&keep, fd](std::span<const std::uint8_t> datagram,
                                                                  const sockaddr_storage& from) {
          IceTransport* owner = keep->owner;
          if (owner == nullptr || owner->data_fd_ != fd) return false;
          // The kernel steers here only what the selected pair's peer sends; what an earlier one
          // sent before the pair changed may still be queued, and libnice had validated it too.
          if (!owner->steered_from(from)) {
            ++keep->stray;
            return true;
          }
          owner->on_receive(Bytes(datagram.data(), datagram.size()));
          return true;
        });
        return G_SOURCE_CONTINUE;
      })),
      glue_.get(), nullptr);
  g_source_attach(data_source_, thread_.context());
  molvex_core::log::debug(kIceTransportLog, "DTLS and SRTP datagrams received in bursts");
}

void IceTransport::steer_data_socket(const sockaddr_storage& peer) {
  if (data_fd_ < 0 || (!data_peers_.empty() && same_address(data_peers_.back(), peer))) return;
  if (!steer_data_from(data_fd_, peer)) {
    molvex_core::log::debug(kIceTransportLog, "receiving through libnice only");
    close_data_socket();
    return;
  }
  std::erase_if(data_peers_, [&](const sockaddr_storage& p) { return same_address(p, peer); });
  if (data_peers_.size() == kDataPeersMax) data_peers_.erase(data_peers_.begin());
  data_peers_.push_back(peer);
}

bool IceTransport::steered_from(const sockaddr_storage& from) const {
  return std::any_of(data_peers_.begin(), data_peers_.end(),
                     [&](const sockaddr_storage& p) { return same_address(p, from); });
}

void IceTransport::close_data_socket() {
  if (data_source_ != nullptr) {
    g_source_destroy(data_source_);
    g_source_unref(data_source_);
    data_source_ = nullptr;
  }
  if (data_fd_ >= 0) {
    ::close(data_fd_);
    if (glue_->stray > 0)
      molvex_core::log::debug(kIceTransportLog, "{} datagrams from unknown addresses dropped", glue_->stray);
    glue_->stray = 0;
  }
  data_fd_ = -1;
  data_beside_fd_ = -1;
  data_peers_.clear();
}

std::optional<IceSocketInfo> IceTransport::socket_info() const {
  if (socket_ == nullptr) return std::nullopt;
  const int fd = g_socket_get_fd(socket_);
  std::uint64_t drops = udp_receive_drops(fd).value_or(0);
  if (data_fd_ >= 0) drops += udp_receive_drops(data_fd_).value_or(0);
  return IceSocketInfo{udp_receive_buffer(fd), drops};
}

void IceTransport::check_silence() {
  if (consent_lost_) return;
  thread_.schedule(silence_timer_, std::min<std::uint32_t>(1000, settings_.silence_ms), [this] { check_silence(); });
  const std::uint64_t quiet = molvex_core::now_ms() - last_receive_ms_;
  if (silent_) {
    if (state_ != IceState::disconnected || quiet < settings_.consent_lost_ms) return;
    consent_lost_ = true;
    molvex_core::log::info(kIceTransportLog, "no packet from the peer for {} ms: consent lost", quiet);
    set_state(IceState::failed);
    return;
  }
  if (!ice_usable(state_) || quiet < settings_.silence_ms) return;
  silent_ = true;
  molvex_core::log::debug(kIceTransportLog, "no packet from the peer for {} ms", settings_.silence_ms);
  set_state(IceState::disconnected);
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

void IceTransport::close(std::uint32_t bound_ms, std::function<void()> done) {
  server_gathering_.finish();
  stop_stun_watch();
  close_data_socket();
  direct_.reset();
  silence_timer_.cancel();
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
