/*
 * PeerConnection is a thin handle: each call is forwarded to a shared PeerConnectionImpl, which
 * does the work. create starts the SRTP library, builds the implementation and runs its init
 * before any handle exists. The destructor releases the implementation. Detached helper threads
 * hold their own reference to it, so an operation in flight keeps it alive after the handle is
 * gone.
 */
#include "platform/webrtc/peer_connection.hpp"

#include <thread>

#include "platform/webrtc/impl/peer_connection_impl.hpp"
#include "platform/webrtc/srtp_library.hpp"

namespace molvex_platform::webrtc {

RtcResult<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                                   PeerConnectionCallbacks callbacks) {
  start_srtp_library();  // ready by the time DTLS hands over the keys, unless begun only now
  auto impl = std::make_shared<PeerConnectionImpl>(std::move(config), std::move(callbacks));
  // When init fails, its error is returned in place of a handle, and the implementation is freed
  // with `impl`, its only owner.
  if (auto error = impl->init()) return *error;
  // The constructor is private, so make_shared cannot reach it and the handle is built with new.
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionImpl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->release(); }

RtcResult<std::shared_ptr<LocalVideoTrack>> PeerConnection::add_video_track(const VideoTrackInit& init) {
  return impl_->add_video_track(init);
}
RtcResult<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label, DataChannelInit init) {
  return impl_->create_data_channel(std::move(label), std::move(init));
}
RtcResult<Description> PeerConnection::create_offer() { return impl_->create_offer(); }
RtcResult<Description> PeerConnection::create_answer() { return impl_->create_answer(); }
RtcStatus PeerConnection::set_local_description(const Description& d) { return impl_->set_local_description(d); }
RtcStatus PeerConnection::set_remote_description(const Description& d) { return impl_->set_remote_description(d); }
RtcStatus PeerConnection::add_ice_candidate(const IceCandidate& c) { return impl_->add_ice_candidate(c); }
std::optional<Description> PeerConnection::local_description() const { return impl_->local_description(); }
std::optional<Description> PeerConnection::remote_description() const { return impl_->remote_description(); }
PeerConnectionState PeerConnection::state() const { return impl_->state(); }
StatsReport PeerConnection::get_stats() { return impl_->get_stats(); }
// The public name write_rtcp maps onto the implementation's send_rtcp.
RtcStatus PeerConnection::write_rtcp(std::span<const std::uint8_t> packet) { return impl_->send_rtcp(packet); }
void PeerConnection::close() { impl_->close(); }

// Capturing `keep`, a copy of impl_, holds the implementation alive until `op` returns, even if
// the handle is destroyed meanwhile. The thread is detached, so nothing ever joins it.
void PeerConnection::run_detached(std::function<void()> op) {
  // The operations wait on the network thread for a few milliseconds at most; a short-lived thread
  // keeps that wait off the caller's executor.
  std::thread([keep = impl_, op = std::move(op)] { op(); }).detach();
}

}  // namespace molvex_platform::webrtc
