// Our consent checks (ice_consent.hpp) on the selected pair and, once its answers are missing, on
// the other pairs libnice knows; moving to one that answers.
#include <nice/agent.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "platform/webrtc/impl/ice_addresses.hpp"
#include "platform/webrtc/impl/ice_pair_names.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/ice_transport_glue.hpp"

namespace molvex_platform::webrtc {
namespace {

// Pairs our checks go to at most, and checks to other pairs in one round.
constexpr std::size_t kPathsMax = 32;
constexpr std::size_t kProbesPerRound = 16;

}  // namespace

void IceTransport::on_answer(std::size_t local, std::span<const std::uint8_t> datagram, const sockaddr_storage& from) {
  // A test's hook that makes us deaf silences the answers too.
  if (!gate(PacketDirection::receive, datagram, nullptr)) return;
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
  if (!gate(PacketDirection::receive, answer, nullptr)) return;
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
  if (!gate(PacketDirection::send, check, nullptr)) return;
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
  const auto remote_foundation =
      remote_foundation_alone(agent_, stream_id_, kComponent, path.remote, "mxpath" + std::to_string(at));
  if (local_foundation.empty() || !remote_foundation ||
      !nice_agent_set_selected_pair(agent_, stream_id_, kComponent, local_foundation.c_str(), remote_foundation->c_str())) {
    return false;
  }
  molvex_core::log::info(kIceTransportLog, "the selected pair stopped answering; moved to another that answers");
  return true;
}

}  // namespace molvex_platform::webrtc
