#pragma once
// The centre of a connection, kept to wiring: negotiation decides, the transport stack moves bytes,
// the statistics count. All of its state belongs to the network thread; public calls post there.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/webrtc/impl/connection_stats.hpp"
#include "platform/webrtc/impl/data_transport.hpp"
#include "platform/webrtc/impl/media_session.hpp"
#include "platform/webrtc/impl/negotiation.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/transport_stack.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace molvex_platform::webrtc {

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  PeerConnectionImpl(Configuration config, PeerConnectionCallbacks callbacks);
  ~PeerConnectionImpl();

  RtcStatus init();

  RtcResult<std::shared_ptr<LocalVideoTrack>> add_video_track(const VideoTrackInit& init);
  RtcResult<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init);
  RtcResult<Description> create_offer();
  RtcResult<Description> create_answer();
  RtcStatus set_local_description(const Description& description);
  RtcStatus set_remote_description(const Description& description);
  RtcStatus add_ice_candidate(const IceCandidate& candidate);
  std::optional<Description> local_description();
  std::optional<Description> remote_description();
  PeerConnectionState state() const { return state_.load(); }
  StatsReport get_stats();
  RtcStatus send_rtp(std::span<const std::uint8_t> packet);
  void halt_rtp() {
    if (media_) media_->halt_sending();
  }
  RtcStatus send_rtcp(std::span<const std::uint8_t> packet);
  void close();
  // The owning handle is going away: no callback fires from now on, then close() (from another
  // thread when called on the network thread).
  void release();

 private:
  bool live() const { return callbacks_live_.load(); }
  // Runs fn on the network thread and waits; an error when the connection is closed or stuck.
  template <class R, class F>
  R on_network(F fn, R closed_value);

  void after_descriptions();
  void apply_candidate(const std::string& line);
  void recompute_state();
  void finish_close();

  Configuration config_;
  PeerConnectionCallbacks callbacks_;  // network thread; cleared when closed
  std::unique_ptr<NetworkThread> net_;
  std::shared_ptr<const Certificate> certificate_;
  std::unique_ptr<Negotiation> negotiation_;
  std::unique_ptr<TransportStack> stack_;
  bool configured_ = false;
  std::vector<std::string> pending_candidates_;  // before the descriptions are both set
  bool pending_end_of_candidates_ = false;
  std::shared_ptr<LocalVideoTrack> local_track_;
  std::shared_ptr<RemoteVideoTrack> remote_track_;
  std::string cname_;
  ConnectionStats stats_;
  std::unique_ptr<DataTransport> data_;  // when data channels are configured; from init() on
  std::unique_ptr<MediaSession> media_;  // exists from init() on: senders use it from any thread
  std::atomic<PeerConnectionState> state_{PeerConnectionState::new_};
  bool failed_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> callbacks_live_{true};
  std::promise<void> closed_promise_;
  std::shared_future<void> closed_future_;
};

}  // namespace molvex_platform::webrtc
