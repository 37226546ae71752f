// The relayed selected pair's channel (ChannelBindWatch in ice_transport.hpp).
#include <nice/agent.h>

#include "core/base/log.hpp"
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

}  // namespace molvex_platform::webrtc
