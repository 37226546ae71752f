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

// libnice's signals and our delayed packets hold this, never the transport itself: the transport
// clears `owner` when it goes, and whatever fires later finds nothing to call.
struct IceTransport::Glue {
  IceTransport* owner = nullptr;
  std::unique_ptr<UdpReceiver> receiver;  // our sockets' buffers: here, so a read outlives a transport it ends
  std::uint64_t stray = 0;  // datagrams on our sockets from no address they were steered for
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
// Pairs our checks go to at most, and checks to other pairs in one round.
constexpr std::size_t kPathsMax = 32;
constexpr std::size_t kProbesPerRound = 16;

// The peer's address of a candidate, when it is UDP over IPv4 or IPv6.
std::optional<sockaddr_storage> udp_address(const NiceCandidate* c) {
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return std::nullopt;
  sockaddr_storage out{};
  nice_address_copy_to_sockaddr(&c->addr, reinterpret_cast<sockaddr*>(&out));
  if (out.ss_family != AF_INET && out.ss_family != AF_INET6) return std::nullopt;
  return out;
}

socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// RFC 8445 section 6.1.2.3, G being the controlling agent's candidate's priority.
std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote, bool controlling) {
  const std::uint64_t g = controlling ? local : remote, d = controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// A peer-reflexive candidate's priority from a host candidate's (RFC 8445 section 7.1.1): its type
// preference with the host's local preference and component.
std::uint32_t peer_reflexive_priority(std::uint32_t host) {
  return (110u << 24) | (host & 0x00FFFFFFu);
}

}  // namespace

IceTransport::IceTransport(NetworkThread& thread, IceSettings settings, IceCallbacks callbacks)
    : thread_(thread), settings_(std::move(settings)), callbacks_(std::move(callbacks)),
      liveness_(IceLivenessTimes{settings_.silence_ms, settings_.consent_lost_ms, settings_.failure_hold_ms}),
      consent_(std::make_unique<ConsentChecks>()), glue_(std::make_shared<Glue>()) {
  glue_->owner = this;
}

IceTransport::~IceTransport() {
  server_gathering_.finish();
  close_local_sockets();
  direct_.reset();
  glue_->owner = nullptr;
  silence_timer_.cancel();
  consent_timer_.cancel();
  channel_bind_timer_.cancel();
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
  // Counted for the statistics only: anyone can send from the peer's address, and only the layers
  // above can tell what the peer sent (peer_authenticated()).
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
        self->last_receive_ms_ = molvex_core::now_ms();
        self->deliver(copy);
      });
      return;
    }
  }
  bytes_received_ += packet.size();
  last_receive_ms_ = molvex_core::now_ms();
  deliver(packet);
}

void IceTransport::peer_authenticated() {
  liveness_.authenticated(molvex_core::now_ms());
  report();
}

void IceTransport::tune_selected_socket() {
  watch_channel_bind();
  direct_.reset();
  selected_path_.reset();
  // A relayed pair has no socket of its own to tune (libnice gives none): our checks go through
  // libnice and the relay, and their answers come back on a channel from the TURN server to one of
  // libnice's sockets, where ours beside it take them.
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_id_, kComponent);
  if (socket == nullptr) {
    if (selected_local_) steer_local(*selected_local_, nullptr);
    selected_local_.reset();
    select_relayed_path();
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
  std::optional<sockaddr_storage> to;
  if (nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) && local && remote &&
      local->type != NICE_CANDIDATE_TYPE_RELAYED && local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    to = udp_address(remote);
  }
  const int fd = g_socket_get_fd(socket_);
  if (!to || fd < 0) {
    if (selected_local_) steer_local(*selected_local_, nullptr);
    selected_local_.reset();
    return;
  }
  direct_ = DirectRoute{fd, *to, address_length(*to)};
  // Receiving in bursts needs no relay's wrapping either, and a hook that injects loss sees every
  // datagram through on_receive just the same.
  find_local_sockets();
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].fd == fd) at = i;
  }
  if (selected_local_ && selected_local_ != at) steer_local(*selected_local_, nullptr);
  selected_local_ = at;
  if (!at) return;
  steer_local(*at, &*to);
  // The pair just passed libnice's checks, or answered ours before we moved to it.
  const auto now = molvex_core::now_ms();
  selected_path_ = path_for(*at, *to);
  if (selected_path_) {
    paths_[*selected_path_].answered_ms = now;
    paths_[*selected_path_].priority = pair_priority(local->priority, remote->priority, settings_.controlling);
  }
  next_check_ms_ = now;
  if (!consent_timer_.armed()) thread_.schedule(consent_timer_, 1, [this] { tick_consent(); });
}

// libnice keeps a socket per local address and hands them all out; ours go beside each, so answers
// to checks from any of them reach us.
void IceTransport::find_local_sockets() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_id_, kComponent);
  if (sockets == nullptr) return;
  for (guint i = 0; i < sockets->len; ++i) {
    auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    const int fd = g_socket_get_fd(socket);
    if (fd < 0 || g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM ||
        std::any_of(locals_.begin(), locals_.end(), [&](const LocalSocket& l) { return l.fd == fd; })) {
      continue;
    }
    LocalSocket local;
    local.fd = fd;
    socklen_t length = sizeof local.address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.address), &length) != 0 ||
        (local.address.ss_family != AF_INET && local.address.ss_family != AF_INET6)) {
      continue;
    }
    GSList* candidates = nice_agent_get_local_candidates(agent_, stream_id_, kComponent);
    for (GSList* c = candidates; c != nullptr; c = c->next) {
      auto* candidate = static_cast<NiceCandidate*>(c->data);
      sockaddr_storage base{};
      nice_address_copy_to_sockaddr(&candidate->base_addr, reinterpret_cast<sockaddr*>(&base));
      if (candidate->type == NICE_CANDIDATE_TYPE_HOST && same_address(base, local.address)) {
        local.priority = candidate->priority;
        local.foundation = candidate->foundation;
      }
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    local.ours = open_steered_data_socket(fd, DataSteering{std::nullopt, consent_->tag()});
    if (local.ours < 0) {
      molvex_core::log::debug(kIceTransportLog, "no socket of ours beside one of libnice's: its answers stay unseen");
    } else {
      if (!glue_->receiver) glue_->receiver = std::make_unique<UdpReceiver>();
      local.source = g_unix_fd_source_new(local.ours, G_IO_IN);
      g_source_set_callback(
          local.source,
          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* glue = static_cast<Glue*>(data);
            if (glue->owner == nullptr) return G_SOURCE_CONTINUE;
            // Held for the read: a delivery may end the transport, which only clears `owner`.
            std::shared_ptr<Glue> keep = glue->owner->glue_;
            keep->receiver->receive(fd, kDataReadsPerWake, [&keep, fd](std::span<const std::uint8_t> datagram,
                                                                      const sockaddr_storage& from) {
              IceTransport* owner = keep->owner;
              if (owner == nullptr || std::none_of(owner->locals_.begin(), owner->locals_.end(),
                                                   [&](const LocalSocket& l) { return l.ours == fd; })) {
                return false;
              }
              owner->on_local_datagram(fd, datagram, from);
              return true;
            });
            return G_SOURCE_CONTINUE;
          })),
          glue_.get(), nullptr);
      g_source_attach(local.source, thread_.context());
    }
    locals_.push_back(std::move(local));
  }
  g_ptr_array_unref(sockets);
}

// `peer` (or none) is the one whose DTLS and SRTP our socket beside `local` takes from now on.
void IceTransport::steer_local(std::size_t at, const sockaddr_storage* peer) {
  LocalSocket& local = locals_[at];
  if (local.ours < 0) return;
  DataSteering steering{std::nullopt, consent_->tag()};
  if (peer) steering.peer = *peer;
  if (!steer_data_from(local.ours, steering)) {
    molvex_core::log::debug(kIceTransportLog, "the kernel refused to steer: receiving through libnice only");
    if (peer) steer_data_from(local.ours, DataSteering{std::nullopt, consent_->tag()});
    return;
  }
  if (!peer) return;
  widen_udp_buffers(local.ours);
  std::erase_if(local.peers, [&](const sockaddr_storage& p) { return same_address(p, *peer); });
  if (local.peers.size() == kDataPeersMax) local.peers.erase(local.peers.begin());
  local.peers.push_back(*peer);
}

void IceTransport::close_local_sockets() {
  for (LocalSocket& local : locals_) {
    if (local.source != nullptr) {
      g_source_destroy(local.source);
      g_source_unref(local.source);
    }
    if (local.ours >= 0) ::close(local.ours);
  }
  if (glue_->stray > 0) molvex_core::log::debug(kIceTransportLog, "{} datagrams from unknown addresses dropped", glue_->stray);
  glue_->stray = 0;
  locals_.clear();
  selected_local_.reset();
  paths_.clear();
  selected_path_.reset();
}

void IceTransport::on_local_datagram(int ours, std::span<const std::uint8_t> datagram, const sockaddr_storage& from) {
  std::size_t at = 0;
  while (locals_[at].ours != ours) ++at;
  if (!datagram.empty() && datagram[0] <= 3) {
    on_answer(at, datagram, from);
    return;
  }
  // An answer to a check that went through a relay, on the TURN server's channel (udp_batch.hpp).
  if (datagram.size() >= 4 && datagram[0] >= 0x40 && datagram[0] <= 0x4F) {
    const std::size_t length = static_cast<std::size_t>(datagram[2]) << 8 | datagram[3];
    on_relayed_answer(datagram.subspan(4, std::min(length, datagram.size() - 4)));
    return;
  }
  // The kernel hands us data only from the selected pair's peer; what an earlier one sent before
  // the pair changed may still be queued, and libnice had validated it too.
  const auto& peers = locals_[at].peers;
  if (std::none_of(peers.begin(), peers.end(), [&](const sockaddr_storage& p) { return same_address(p, from); })) {
    ++glue_->stray;
    return;
  }
  on_receive(datagram);
}

void IceTransport::on_answer(std::size_t local, std::span<const std::uint8_t> datagram, const sockaddr_storage& from) {
  // A test's hook that makes us deaf silences the answers too.
  if (settings_.hook && settings_.hook(PacketDirection::receive, datagram).drop) return;
  const auto now = molvex_core::now_ms();
  const auto path = consent_->answer(datagram, now);
  // It must come from where the check went, to the socket it left from (RFC 8445 section 7.2.5.2.1).
  if (!path || *path >= paths_.size() || paths_[*path].relayed || paths_[*path].local != local ||
      !same_address(paths_[*path].remote, from)) {
    return;
  }
  paths_[*path].answered_ms = now;
  if (path == selected_path_) peer_authenticated();
}

// Signed with the peer's password and closing a check of ours that went through the relay: the
// peer's answer. Who sent the channel data proves nothing either way; the signature does.
void IceTransport::on_relayed_answer(std::span<const std::uint8_t> answer) {
  if (settings_.hook && settings_.hook(PacketDirection::receive, answer).drop) return;
  const auto now = molvex_core::now_ms();
  const auto path = consent_->answer(answer, now);
  if (!path || *path >= paths_.size() || !paths_[*path].relayed) return;
  paths_[*path].answered_ms = now;
  if (path == selected_path_) peer_authenticated();
}

std::optional<std::size_t> IceTransport::path_for(std::size_t local, const sockaddr_storage& remote) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!paths_[i].relayed && paths_[i].local == local && same_address(paths_[i].remote, remote)) return i;
  }
  if (paths_.size() == kPathsMax) return std::nullopt;
  paths_.push_back(Path{local, false, remote, 0, 0});
  return paths_.size() - 1;
}

std::optional<std::size_t> IceTransport::relayed_path_for(const sockaddr_storage& remote) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].relayed && same_address(paths_[i].remote, remote)) return i;
  }
  if (paths_.size() == kPathsMax) return std::nullopt;
  paths_.push_back(Path{0, true, remote, 0, 0});
  return paths_.size() - 1;
}

// The selected pair is relayed on our side: its checks go through the relay to the peer's address.
void IceTransport::select_relayed_path() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) || !local || !remote ||
      local->type != NICE_CANDIDATE_TYPE_RELAYED) {
    return;
  }
  const auto to = udp_address(remote);
  if (!to) return;
  find_local_sockets();
  const auto now = molvex_core::now_ms();
  selected_path_ = relayed_path_for(*to);
  if (!selected_path_) return;
  relay_priority_ = local->priority;
  paths_[*selected_path_].answered_ms = now;
  paths_[*selected_path_].priority = pair_priority(local->priority, remote->priority, settings_.controlling);
  next_check_ms_ = now;
  if (!consent_timer_.armed()) thread_.schedule(consent_timer_, 1, [this] { tick_consent(); });
}

void IceTransport::send_check(std::size_t at, bool nominate) {
  const Path& path = paths_[at];
  const std::uint32_t priority = path.relayed ? relay_priority_ : peer_reflexive_priority(locals_[path.local].priority);
  const std::vector<std::uint8_t> check = consent_->make(ConsentRequest{priority, settings_.controlling, nominate},
                                                         static_cast<std::uint32_t>(at), molvex_core::now_ms());
  if (check.empty()) return;
  if (settings_.hook && settings_.hook(PacketDirection::send, check).drop) return;
  if (path.relayed) {
    // libnice wraps it for the TURN server, which relays it to the selected pair's peer.
    (void)nice_agent_send(agent_, stream_id_, kComponent, static_cast<guint>(check.size()),
                          reinterpret_cast<const gchar*>(check.data()));
    return;
  }
  // From libnice's own socket, so the check leaves from the pair's local address and port.
  const LocalSocket& local = locals_[path.local];
  (void)::sendto(local.fd, check.data(), check.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&path.remote),
                 address_length(path.remote));
}

std::uint32_t IceTransport::check_interval_ms() const {
  return std::clamp<std::uint32_t>(settings_.silence_ms / 5, 20, 1000);
}

// Our consent checks: on the selected pair about once a check interval, faster once its answers
// are missing, and then on every other pair libnice knows of. When the selected pair has not
// answered for two and a half intervals and another has lately, we move there.
void IceTransport::tick_consent() {
  if (liveness_.over() || agent_ == nullptr) return;
  const std::uint32_t interval = check_interval_ms();
  thread_.schedule(consent_timer_, std::max<std::uint32_t>(interval / 8, 10), [this] { tick_consent(); });
  if (!selected_path_ || !consent_->ready()) return;
  const auto now = molvex_core::now_ms();
  const std::uint64_t quiet = now - paths_[*selected_path_].answered_ms;
  const bool missing = quiet > interval * 3 / 2;
  if (now >= next_check_ms_) {
    send_check(*selected_path_, settings_.controlling);
    // Spread 0.8 to 1.2 times the interval (RFC 7675 section 5.1), a quarter of it while answers are missing.
    next_check_ms_ = now + (missing ? interval / 4 : interval * (80 + g_random_int_range(0, 41)) / 100);
  }
  // With the relay forced, nothing of ours goes to the peer but through it.
  if (!missing || settings_.force_relay) return;
  if (now >= next_probe_ms_) {
    probe_other_paths();
    next_probe_ms_ = now + interval;
  }
  if (quiet <= interval * 5 / 2) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (i == *selected_path_ || paths_[i].answered_ms == 0 || now - paths_[i].answered_ms > 2 * interval) continue;
    if (!best || paths_[i].priority > paths_[*best].priority) best = i;
  }
  if (best) move_to(*best);
}

// A check to each pair of a local socket of ours and a remote candidate libnice knows (those from
// the description and the peer-reflexive ones its checks found), a round at most kProbesPerRound.
void IceTransport::probe_other_paths() {
  struct Remote {
    sockaddr_storage address;
    std::uint32_t priority;
  };
  std::vector<Remote> remotes;
  GSList* candidates = nice_agent_get_remote_candidates(agent_, stream_id_, kComponent);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (auto address = udp_address(c)) remotes.push_back({*address, c->priority});
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  std::vector<std::size_t> probes;
  for (std::size_t l = 0; l < locals_.size(); ++l) {
    if (locals_[l].foundation.empty()) continue;  // a socket of no host candidate of ours
    for (const Remote& r : remotes) {
      if (r.address.ss_family != locals_[l].address.ss_family) continue;
      const auto at = path_for(l, r.address);
      if (!at || at == selected_path_) continue;
      paths_[*at].priority = pair_priority(locals_[l].priority, r.priority, settings_.controlling);
      probes.push_back(*at);
    }
  }
  for (std::size_t n = 0; n < std::min(probes.size(), kProbesPerRound); ++n) {
    send_check(probes[(probe_cursor_ + n) % probes.size()], false);
  }
  probe_cursor_ += kProbesPerRound;
}

// Makes the pair libnice's selected one; libnice then tells us (tune_selected_socket), and sends
// and keeps alive there.
bool IceTransport::move_to(std::size_t at) {
  const Path path = paths_[at];
  const std::string local_foundation = locals_[path.local].foundation;
  NiceCandidate* remote = nullptr;
  bool shared = false;  // its foundation names another candidate too
  GSList* candidates = nice_agent_get_remote_candidates(agent_, stream_id_, kComponent);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (auto address = udp_address(c); address && same_address(*address, path.remote)) remote = c;
  }
  for (GSList* i = candidates; remote != nullptr && i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    shared = shared || (c != remote && std::strcmp(c->foundation, remote->foundation) == 0);
  }
  std::string remote_foundation = remote != nullptr ? remote->foundation : "";
  // libnice names a pair by its foundations, and gives the peer-reflexive candidates of one address
  // the same one: a NAT's new port after a rebinding shares its old port's, and libnice would pick
  // the old. Such a candidate is renamed first, as a description's candidate at its address would
  // rename it (it becomes server-reflexive: the peer's address as a NAT shows it).
  if (shared) {
    NiceCandidate* renamed = nice_candidate_copy(remote);
    renamed->type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    remote_foundation = "mxpath" + std::to_string(at);
    g_strlcpy(renamed->foundation, remote_foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    GSList* list = g_slist_append(nullptr, renamed);
    nice_agent_set_remote_candidates(agent_, stream_id_, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (local_foundation.empty() || remote_foundation.empty() ||
      !nice_agent_set_selected_pair(agent_, stream_id_, kComponent, local_foundation.c_str(), remote_foundation.c_str())) {
    return false;
  }
  molvex_core::log::info(kIceTransportLog, "the selected pair stopped answering; moved to another that answers");
  return true;
}

// libnice sends a ChannelBind three times, 0.5 and 1 s apart, and gives up 2 s after the last.
constexpr std::uint32_t kChannelBindWaitMs = 4000;
// Our selections of one relayed pair on top of libnice's own: nine transmissions in all.
constexpr int kChannelBindRounds = 2;

void IceTransport::watch_channel_bind() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) || local == nullptr ||
      remote == nullptr || local->type != NICE_CANDIDATE_TYPE_RELAYED) {
    channel_bind_.reset();
    channel_bind_timer_.cancel();
    return;
  }
  if (!channel_bind_ || channel_bind_->local != local->foundation || channel_bind_->remote != remote->foundation) {
    channel_bind_ = ChannelBindWatch{local->foundation, remote->foundation, 0, 0};
  }
  channel_bind_->granted = server_gathering_.channel_binds_granted();
  thread_.schedule(channel_bind_timer_, kChannelBindWaitMs, [this] { check_channel_bind(); });
}

// A ChannelBind granted since the selection (as far as the watch saw) ends it; else the pair is
// selected again, which has libnice bind its channel again. Should libnice have had its channel
// after all, the server refuses the second one (a peer has one channel) and libnice keeps the first.
void IceTransport::check_channel_bind() {
  if (!channel_bind_ || agent_ == nullptr || channel_bind_->rounds >= kChannelBindRounds ||
      server_gathering_.channel_binds_granted() != channel_bind_->granted) {
    return;
  }
  // libnice names a pair by its foundations: one another remote candidate shares could pick the other.
  int named = 0;
  GSList* candidates = nice_agent_get_remote_candidates(agent_, stream_id_, kComponent);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    named += channel_bind_->remote == static_cast<NiceCandidate*>(i->data)->foundation ? 1 : 0;
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (named != 1) return;
  ++channel_bind_->rounds;
  molvex_core::log::debug(kIceTransportLog, "no answer seen to the relay's ChannelBind: selecting its pair again");
  const ChannelBindWatch watch = *channel_bind_;
  nice_agent_set_selected_pair(agent_, stream_id_, kComponent, watch.local.c_str(), watch.remote.c_str());
}

std::optional<IceSocketInfo> IceTransport::socket_info() const {
  if (socket_ == nullptr) return std::nullopt;
  const int fd = g_socket_get_fd(socket_);
  std::uint64_t drops = udp_receive_drops(fd).value_or(0);
  if (selected_local_ && locals_[*selected_local_].ours >= 0) {
    drops += udp_receive_drops(locals_[*selected_local_].ours).value_or(0);
  }
  return IceSocketInfo{udp_receive_buffer(fd), drops};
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

void IceTransport::close(std::uint32_t bound_ms, std::function<void()> done) {
  server_gathering_.finish();
  close_local_sockets();
  direct_.reset();
  silence_timer_.cancel();
  consent_timer_.cancel();
  channel_bind_timer_.cancel();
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
