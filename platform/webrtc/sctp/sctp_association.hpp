#pragma once
// One SCTP association (usrsctp, AF_CONN) over any datagram layer below it, normally DTLS: it sends
// through a function and is fed what that layer received. It carries the data channels of RFC 8831
// with the DCEP handshake of RFC 8832. Every method is callable from any thread; callbacks run on the
// process's SCTP thread, must not block, and must not call back into the association synchronously
// from `send` (posting is fine).
//
// Wiring in a peer connection: create it with the SDP values (a=sctp-port both ways, the peer's
// a=max-message-size) and `send` = DTLS send; create_data_channel() may run before the offer. When
// DTLS reports connected, start(dtls role) and route every DTLS application-data record to
// receive(). on_data_channel announces the peer's channels; close() belongs in the connection's
// close, before DTLS sends close_notify, so the ABORT still goes out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/webrtc/sctp/data_channel.hpp"

namespace molvex_platform::webrtc {

// Which DTLS side we are decides stream-ID parity: the client takes even IDs, the server odd ones.
enum class SctpSide { dtls_client, dtls_server };

struct SctpConfig {
  std::uint16_t local_port = 5000;   // a=sctp-port
  std::uint16_t remote_port = 5000;
  // Our a=max-message-size: larger incoming messages are dropped whole.
  std::size_t local_max_message_size = 262144;
  // The peer's a=max-message-size (65536 when the description has none; 0 means the peer set no
  // limit). Sends above it, or above our own limit, are refused.
  std::size_t remote_max_message_size = 65536;
  // How long close() waits for the SCTP thread before it returns anyway.
  std::uint32_t close_wait_ms = 2000;
};

struct SctpCallbacks {
  std::function<void(std::span<const std::uint8_t> packet)> send;  // one SCTP packet for DTLS
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;  // the peer opened one
  std::function<void()> on_connected;
  std::function<void(std::string reason)> on_closed;  // once, whatever ended it
};

struct CreateChannelResult {
  std::shared_ptr<DataChannel> channel;  // null on failure
  std::string error;
};

namespace impl {
class AssociationCore;
}

class SctpAssociation {
 public:
  SctpAssociation(SctpConfig config, SctpCallbacks callbacks);
  ~SctpAssociation();  // close()
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Before or after start(); the stream ID is chosen once the side is known and the OPEN goes out
  // once the association is up.
  CreateChannelResult create_data_channel(std::string label, DataChannelInit init);
  // Once DTLS is connected: connects the association (both sides connect; SCTP resolves the
  // collision). Packets received before start() are dropped; the peer retransmits its INIT.
  void start(SctpSide side);
  // One DTLS application-data record.
  void receive(std::span<const std::uint8_t> packet);
  // Ends every channel (closed, then end), aborts the association (an ABORT goes out through
  // `send`) and fires on_closed. Returns once that is done or after close_wait_ms; afterwards no
  // callback runs. Called from one of its own callbacks it takes effect once that callback returns.
  void close();

 private:
  friend struct SctpTestAccess;  // platform_webrtc_sctp_testing: raw messages a browser could send
  std::shared_ptr<impl::AssociationCore> core_;
};

}  // namespace molvex_platform::webrtc
