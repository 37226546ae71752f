// The relayed selected pair's channel (ChannelBindWatch in ice_transport.hpp).
#include <nice/agent.h>

#include "core/base/log.hpp"
#include "platform/webrtc/impl/ice_addresses.hpp"
#include "platform/webrtc/impl/ice_pair_names.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/ice_transport_glue.hpp"

namespace molvex_platform::webrtc {

// libnice sends a ChannelBind three times, 0.5 and 1 s apart, and gives up 2 s after the last.
constexpr std::uint32_t kChannelBindWaitMs = 4000;
// Our selections of one relayed pair on top of libnice's own: nine transmissions in all.
constexpr int kChannelBindRounds = 2;

void IceTransport::watch_channel_bind() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  std::optional<sockaddr_storage> to;
  if (nice_agent_get_selected_pair(agent_, stream_id_, kComponent, &local, &remote) && local != nullptr &&
      remote != nullptr && local->type == NICE_CANDIDATE_TYPE_RELAYED) {
    to = udp_address(remote);
  }
  if (!to) {
    channel_bind_.reset();
    channel_bind_timer_.cancel();
    return;
  }
  // The same pair when selected again, even under another name (ice_pair_names.hpp).
  if (!channel_bind_ || channel_bind_->local != local->foundation || !same_address(channel_bind_->remote, *to)) {
    channel_bind_ = ChannelBindWatch{local->foundation, *to, 0, 0};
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
  const auto remote = remote_foundation_alone(agent_, stream_id_, kComponent, channel_bind_->remote, "mxbind");
  if (!remote) return;
  ++channel_bind_->rounds;
  molvex_core::log::debug(kIceTransportLog, "no answer seen to the relay's ChannelBind: selecting its pair again");
  const std::string local = channel_bind_->local;
  nice_agent_set_selected_pair(agent_, stream_id_, kComponent, local.c_str(), remote->c_str());
}

}  // namespace molvex_platform::webrtc
