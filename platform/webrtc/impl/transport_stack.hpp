#pragma once
// The transports of one connection, stacked: ICE at the bottom, DTLS once the roles are known, SRTP
// once DTLS has keys. Received datagrams are split by their first byte. Everything here lives on the
// network thread, except send_media(), which application threads call.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/srtp_transport.hpp"
#include "platform/webrtc/session.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_platform::webrtc {

struct StackCallbacks {
  std::function<void(std::string candidate)> on_candidate;
  std::function<void()> on_gathering_done;
  std::function<void(IceState)> on_ice_state;
  std::function<void()> on_change;  // ICE, DTLS or SRTP moved: recompute the connection state
  std::function<void(Bytes)> on_rtp;
  std::function<void(Bytes)> on_rtcp;
  // DTLS connected (with our role), closed or failed; then on_change as for every move.
  std::function<void(DtlsState, DtlsRole)> on_dtls_state;
  std::function<void(Bytes)> on_data;  // one DTLS application-data record: an SCTP packet
};

class TransportStack {
 public:
  TransportStack(NetworkThread& thread, IceSettings ice, std::shared_ptr<const Certificate> certificate,
                 StackCallbacks callbacks);
  ~TransportStack();

  bool prepare() { return ice_->prepare(); }
  IceCredentials local_credentials() const { return ice_->local_credentials(); }
  void set_controlling(bool controlling) { ice_->set_controlling(controlling); }
  bool gather() { return ice_->gather(); }

  // Both descriptions are known: sets the peer's ICE credentials and builds DTLS, which starts
  // (the client with its hello) as soon as ICE is usable.
  void configure(const IceCredentials& remote, DtlsRole role, FingerprintVerifier verifier, bool media);
  RemoteCandidateResult add_remote_candidate(std::string_view line) { return ice_->add_remote_candidate(line); }
  void remote_gathering_done() { ice_->remote_gathering_done(); }

  // Any thread: SRTP is keyed and the connection not closed.
  bool media_ready() const { return srtp_ready_.load(); }
  // Any thread: protects and sends one RTP or RTCP packet.
  std::optional<RtcError> send_media(Bytes packet);

  // Network thread: SCTP packets, each as one DTLS application-data record; dropped before DTLS
  // is up (SCTP sends them again).
  void send_data(const PacketBatch& packets) {
    if (dtls_) dtls_->send_batch(packets);
  }

  PeerConnectionState state() const;
  IceState ice_state() const { return ice_->state(); }
  DtlsState dtls_state() const { return dtls_ ? dtls_->state() : DtlsState::new_; }
  const IceTransport& ice() const { return *ice_; }

  // close_notify, then the ICE agent with its TURN allocations; `done` runs on the network thread
  // within about bound_ms.
  void close(std::uint32_t bound_ms, std::function<void()> done);

 private:
  void on_packet(Bytes packet);
  void on_ice_state(IceState state);
  void on_keys(const std::optional<SrtpKeying>& keying);

  NetworkThread& thread_;
  std::shared_ptr<const Certificate> certificate_;
  StackCallbacks callbacks_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  bool media_ = false;
  bool keys_failed_ = false;
  bool closed_ = false;
  // DTLS records that arrive before DTLS exists, at most 8: the peer's ICE can finish first and
  // send its ClientHello before our descriptions are both set.
  std::deque<std::vector<std::uint8_t>> early_dtls_;
  mutable std::mutex media_mutex_;  // guards srtp_ against application-thread senders
  std::unique_ptr<SrtpTransport> srtp_;
  std::atomic<bool> srtp_ready_{false};  // (srtp_ != nullptr), readable without the lock
};

}  // namespace molvex_platform::webrtc
