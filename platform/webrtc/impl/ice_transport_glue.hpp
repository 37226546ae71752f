#pragma once
// What the files of the ICE transport share: ice_transport.cpp (the libnice agent, the state),
// ice_data_sockets.cpp (our sockets beside libnice's: steering, the direct route), ice_paths.cpp
// (our consent checks, and moving to a pair that answers) and ice_channel_bind.cpp (the relay's
// ChannelBind watch).
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/udp_batch.hpp"

namespace molvex_platform::webrtc {

inline constexpr std::string_view kIceTransportLog = "webrtc::ice";
inline constexpr unsigned kComponent = 1;  // rtcp-mux and BUNDLE: one component carries everything

// libnice's signals and our delayed packets hold this, never the transport itself: the transport
// clears `owner` when it goes, and whatever fires later finds nothing to call.
struct IceTransport::Glue {
  IceTransport* owner = nullptr;
  std::unique_ptr<UdpReceiver> receiver;  // our sockets' buffers: here, so a read outlives a transport it ends
  std::uint64_t stray = 0;  // datagrams on our sockets from no address they were steered for
};

}  // namespace molvex_platform::webrtc
