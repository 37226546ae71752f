#include "platform/webrtc/impl/transport_stack.hpp"

#include "core/base/log.hpp"
#include "platform/webrtc/impl/demux.hpp"

namespace molvex_platform::webrtc {
namespace {
constexpr std::string_view kTransportStackLog = "webrtc::transport";
constexpr std::size_t kEarlyDtlsLimit = 8;
}  // namespace

TransportStack::TransportStack(NetworkThread& thread, IceSettings ice, std::shared_ptr<const Certificate> certificate,
                               StackCallbacks callbacks)
    : thread_(thread), certificate_(std::move(certificate)), callbacks_(std::move(callbacks)) {
  IceCallbacks ice_callbacks;
  ice_callbacks.on_candidate = [this](std::string c) {
    if (callbacks_.on_candidate) callbacks_.on_candidate(std::move(c));
  };
  ice_callbacks.on_gathering_done = [this] {
    if (callbacks_.on_gathering_done) callbacks_.on_gathering_done();
  };
  ice_callbacks.on_state = [this](IceState s) { on_ice_state(s); };
  ice_ = std::make_unique<IceTransport>(thread_, std::move(ice), std::move(ice_callbacks));
  ice_->set_receiver([this](Bytes packet) { on_packet(packet); });
}

TransportStack::~TransportStack() {
  {
    std::lock_guard lock(media_mutex_);
    srtp_.reset();
  }
  dtls_.reset();
  ice_.reset();
}

void TransportStack::configure(const IceCredentials& remote, DtlsRole role, FingerprintVerifier verifier, bool media) {
  media_ = media;
  ice_->set_remote_credentials(remote);
  DtlsCallbacks dtls_callbacks;
  dtls_callbacks.on_keys = [this](const std::optional<SrtpKeying>& keying) { on_keys(keying); };
  // What DTLS and SRTP open is the peer's beyond doubt, and the only datagrams that tell ICE the
  // peer is still there.
  dtls_callbacks.on_data = [this](Bytes record) {
    ice_->peer_authenticated();
    if (!closed_ && callbacks_.on_data) callbacks_.on_data(record);
  };
  dtls_callbacks.on_state = [this, role](DtlsState s) {
    molvex_core::log::debug(kTransportStackLog, "DTLS {}", dtls_state_name(s));
    if (s == DtlsState::connected) ice_->peer_authenticated();  // its Finished verified
    // A failed transport is reported failed before it closes the channels, so whoever sees a
    // channel close can tell a broken connection from the peer's own close.
    if (s == DtlsState::failed && callbacks_.on_change) callbacks_.on_change();
    if (callbacks_.on_dtls_state) callbacks_.on_dtls_state(s, role);
    if (callbacks_.on_change) callbacks_.on_change();
  };
  dtls_ = std::make_unique<DtlsTransport>(thread_, *ice_, certificate_, role, std::move(verifier),
                                          std::move(dtls_callbacks));
  // Both ICE passwords, which only the two ends know: our ClientHello proves it is the peer's.
  const IceCredentials local = ice_->local_credentials();
  const IceCredentials& client = role == DtlsRole::client ? local : remote;
  const IceCredentials& server = role == DtlsRole::client ? remote : local;
  dtls_->set_hello_key(hello_proof_key(client.pwd, server.pwd));
  while (!early_dtls_.empty()) {
    dtls_->receive(early_dtls_.front());
    early_dtls_.pop_front();
  }
  if (ice_usable(ice_->state())) dtls_->start();
}

void TransportStack::on_ice_state(IceState state) {
  if (callbacks_.on_ice_state) callbacks_.on_ice_state(state);
  // The client sends its hello; the server arms its handshake deadline, so a peer that never
  // starts DTLS fails the connection instead of leaving it "connecting". Later calls send a flight
  // that may have gone nowhere again.
  if (dtls_ && ice_usable(state)) dtls_->start();
  if (callbacks_.on_change) callbacks_.on_change();
}

void TransportStack::on_packet(Bytes packet) {
  if (closed_) return;
  switch (classify_packet(packet)) {
    case PacketClass::dtls:
      if (dtls_) {
        dtls_->receive(packet);
      } else if (early_dtls_.size() < kEarlyDtlsLimit) {
        early_dtls_.emplace_back(packet.begin(), packet.end());
      }
      break;
    case PacketClass::rtp:
    case PacketClass::rtcp:
      // Only the network thread replaces srtp_, so reading it here needs no lock.
      if (srtp_ready_) srtp_->receive(packet);
      break;
    default:
      break;  // STUN leftovers, ZRTP, TURN channel data, noise
  }
}

void TransportStack::on_keys(const std::optional<SrtpKeying>& keying) {
  if (!keying) {
    if (media_) {
      molvex_core::log::warn(kTransportStackLog, "the peer negotiated no SRTP profile");
      keys_failed_ = true;
    }
    return;
  }
  std::string error;
  SrtpCallbacks srtp_callbacks{[this](Bytes p) {
                                 ice_->peer_authenticated();
                                 if (callbacks_.on_rtp) callbacks_.on_rtp(p);
                               },
                               [this](Bytes p) {
                                 ice_->peer_authenticated();
                                 if (callbacks_.on_rtcp) callbacks_.on_rtcp(p);
                               }};
  auto srtp = SrtpTransport::create(*ice_, *keying, std::move(srtp_callbacks), error);
  if (!srtp) {
    molvex_core::log::warn(kTransportStackLog, "SRTP setup failed: {}", error);
    keys_failed_ = true;
    return;
  }
  std::lock_guard lock(media_mutex_);
  srtp_ = std::move(srtp);
  srtp_ready_ = true;
}

std::optional<RtcError> TransportStack::send_media(Bytes packet) {
  std::lock_guard lock(media_mutex_);
  if (closed_) return RtcError{"the connection is closed"};
  if (!srtp_) return RtcError{"the transport is not connected yet"};
  if (!srtp_->send(packet)) return RtcError{"the packet could not be sent"};
  return std::nullopt;
}

PeerConnectionState TransportStack::state() const {
  if (closed_) return PeerConnectionState::closed;
  IceState ice = ice_->state();
  DtlsState dtls = dtls_state();
  if (ice == IceState::failed || dtls == DtlsState::failed || keys_failed_) return PeerConnectionState::failed;
  if (dtls == DtlsState::closed) return PeerConnectionState::closed;
  bool secured = dtls == DtlsState::connected && (!media_ || srtp_ready_);
  if (secured && ice_usable(ice)) return PeerConnectionState::connected;
  if (secured && ice == IceState::disconnected) return PeerConnectionState::disconnected;
  if (ice == IceState::new_ && dtls == DtlsState::new_) return PeerConnectionState::new_;
  return PeerConnectionState::connecting;
}

void TransportStack::close(std::uint32_t bound_ms, std::function<void()> done) {
  {
    std::lock_guard lock(media_mutex_);
    closed_ = true;
    srtp_.reset();
    srtp_ready_ = false;
  }
  if (dtls_) dtls_->close();
  ice_->close(bound_ms, std::move(done));
}

}  // namespace molvex_platform::webrtc
