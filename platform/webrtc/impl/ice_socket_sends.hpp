#pragma once
// What libnice sends on its UDP sockets, seen as it leaves. libnice has no hook for it, and sends
// each single datagram through GLib's g_socket_send_message (its UDP socket, and the TURN socket
// over it); this library defines that function itself, so the dynamic linker hands libnice ours,
// which forwards every call to GLib's. It looks at the first bytes of what goes out, for two things:
//
// - A STUN request (a connectivity check, a request to a STUN or TURN server) that the kernel
//   refuses to send (EPERM from a local firewall, ENOBUFS, ENOMEM) is reported sent. libnice gives
//   a check whose first send fails up at once, with its pair, where a datagram lost on the way is
//   sent again on its timer; a refusal now is most often gone a moment later.
// - On the sockets being watched, the transaction IDs of the TURN requests libnice sends, so that a
//   refusal from a server counts only when it answers one of them (server_gathering.hpp): anyone
//   can send a datagram from the server's address, but only the server and the path see our IDs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include <netinet/in.h>

namespace molvex_platform::webrtc {

using StunTransactionId = std::array<std::uint8_t, 12>;

// The TURN requests (Allocate, Refresh, CreatePermission, ChannelBind) sent on one socket while this
// lives, each transaction once (a retransmission is not a new one): the latest kMax of them. Any
// thread; the socket must stay open meanwhile.
class TurnRequestsSent {
 public:
  static constexpr std::size_t kMax = 256;
  // Notes the requests of every socket: libnice sends its first while it makes its sockets.
  static constexpr int kAnySocket = -1;

  explicit TurnRequestsSent(int fd);
  ~TurnRequestsSent();
  TurnRequestsSent(const TurnRequestsSent&) = delete;
  TurnRequestsSent& operator=(const TurnRequestsSent&) = delete;

  // A request of `method` (RFC 8656's number) with this ID left the socket.
  bool sent(std::uint8_t method, const StunTransactionId& id) const;
  // The transactions of `method` to `server` in the latest run: counted back from the newest while
  // each came at most `gap_ms` after the one before it, and stopping at `after` (a transaction the
  // server granted). libnice starts a new one only for a refusal it took as the server's.
  std::size_t run(const sockaddr_in& server, std::uint8_t method, std::uint64_t gap_ms,
                  const std::optional<StunTransactionId>& after) const;
  // Takes what `earlier` (of kAnySocket) noted on this one's socket.
  void adopt(const TurnRequestsSent& earlier);

 private:
  friend struct SendWatch;
  struct Sent {
    int fd;
    sockaddr_in to;
    std::uint8_t method;
    StunTransactionId id;
    std::uint64_t at_ms;
  };
  void add(const Sent& sent);  // under the watch's lock

  int fd_;
  std::deque<Sent> sent_;  // under the watch's lock, oldest first
};

// STUN requests the kernel refused and we reported sent, since the process started.
std::uint64_t refused_requests_reported_sent();

}  // namespace molvex_platform::webrtc
