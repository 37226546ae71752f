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
// - On the sockets being watched, the TURN requests libnice sends (server_gathering.hpp): libnice
//   starts a new transaction of a method only for a refusal it took as the server's (its ID one of
//   libnice's, which only the server and the path see), so a run of them is a server refusing
//   again and again, whatever anyone else sends from the server's address; and an answer counts
//   only when it answers one of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include <netinet/in.h>

namespace molvex_platform::webrtc {

using TurnTransactionId = std::array<std::uint8_t, 12>;

// The TURN requests (Allocate, Refresh, CreatePermission, ChannelBind) sent on one socket while this
// lives, each transaction once (a retransmission is not a new one): the latest kMax of them. Any
// thread; the socket must stay open meanwhile.
class TurnRequestsSent {
 public:
  static constexpr std::size_t kMax = 256;
  // Notes the requests of every socket: libnice sends its first while it makes its sockets.
  static constexpr int kAnySocket = -1;

  // Called for each new transaction noted, before it leaves, in the sending thread and under the
  // watch's lock (run_held() answers there; nothing else of this class may be called).
  using NewTransaction = std::function<void(const TurnRequestsSent& log, const sockaddr_in& to, std::uint8_t method)>;

  explicit TurnRequestsSent(int fd, NewTransaction on_new = {});
  ~TurnRequestsSent();
  TurnRequestsSent(const TurnRequestsSent&) = delete;
  TurnRequestsSent& operator=(const TurnRequestsSent&) = delete;

  // A request of `method` (RFC 8656's number) with this ID left the socket.
  bool sent(std::uint8_t method, const TurnTransactionId& id) const;
  // The transactions of `method` to `server` in the latest run: counted back from the newest while
  // each came at most `gap_ms` after the one before it, and stopping at `after` (a transaction the
  // server granted). libnice starts a new one only for a refusal it took as the server's.
  std::size_t run(const sockaddr_in& server, std::uint8_t method, std::uint64_t gap_ms,
                  const std::optional<TurnTransactionId>& after) const;
  std::size_t run_held(const sockaddr_in& server, std::uint8_t method, std::uint64_t gap_ms,
                       const std::optional<TurnTransactionId>& after) const;
  // Takes what `earlier` (of kAnySocket) noted on this one's socket.
  void adopt(const TurnRequestsSent& earlier);

 private:
  friend struct SendWatch;
  struct Sent {
    int fd;
    sockaddr_in to;
    std::uint8_t method;
    TurnTransactionId id;
    std::uint64_t at_ms;
  };
  bool add(const Sent& sent);  // under the watch's lock; false for a retransmission

  int fd_;
  NewTransaction on_new_;
  std::deque<Sent> sent_;  // under the watch's lock, oldest first
};

// STUN requests the kernel refused and we reported sent, since the process started.
std::uint64_t refused_requests_reported_sent();

}  // namespace molvex_platform::webrtc
