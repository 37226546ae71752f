// Our sockets beside libnice's (udp_batch.hpp): the kernel steers the selected pair's DTLS and SRTP,
// and the answers to our consent checks, to them; bursts go straight out on the selected pair's
// socket (the direct route).
#include <glib-unix.h>
#include <nice/agent.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "platform/webrtc/impl/ice_addresses.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/ice_transport_glue.hpp"
#include "platform/webrtc/impl/udp_batch.hpp"
#include "platform/webrtc/impl/udp_socket_tuning.hpp"

namespace molvex_platform::webrtc {
namespace {

// Datagrams handled per wake-up at most, so libnice's sources and timers get their turn.
constexpr std::size_t kDataReadsPerWake = 512;
// Peers the data socket remembers having been steered for; libnice selects a new pair a few times
// at most.
constexpr std::size_t kDataPeersMax = 8;

}  // namespace

void IceTransport::send_batch(const PacketBatch& packets) {
  const PacketBatch* out = &packets;
  if (settings_.hook) {
    gated_.clear();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (gate(PacketDirection::send, packets[i], &IceTransport::send_later)) gated_.append(packets[i]);
    }
    out = &gated_;
  }
  if (!direct_) {
    for (std::size_t i = 0; i < out->size(); ++i) send_now((*out)[i]);
    return;
  }
  UdpBatchResult result = send_datagrams(*out, reinterpret_cast<const sockaddr*>(&direct_->to),
                                         direct_->to_length, socket_send_many(direct_->fd), &segment_);
  if (result.sent == 0) return;
  bytes_sent_ += result.sent_bytes;
  last_send_ms_ = molvex_core::now_ms();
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

std::optional<IceSocketInfo> IceTransport::socket_info() const {
  if (socket_ == nullptr) return std::nullopt;
  const int fd = g_socket_get_fd(socket_);
  std::uint64_t drops = udp_receive_drops(fd).value_or(0);
  if (selected_local_ && locals_[*selected_local_].ours >= 0) {
    drops += udp_receive_drops(locals_[*selected_local_].ours).value_or(0);
  }
  return IceSocketInfo{udp_receive_buffer(fd), drops};
}

}  // namespace molvex_platform::webrtc
