#pragma once
// A burst of datagrams to one address in few system calls: sendmmsg takes up to kUdpBatchMax at
// once, each datagram whole and in order. A data-channel transfer is ~100 000 datagrams a second,
// and one sendmsg (with its lock and wake-up of the peer) per datagram kept the network thread busy.
// Where the kernel can, a run of equal-sized datagrams goes as one message that it cuts apart
// itself (UDP_SEGMENT): the same datagrams on the wire, one pass through the stack.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/webrtc/sctp/packet_batch.hpp"

namespace molvex_platform::webrtc {

inline constexpr unsigned kUdpBatchMax = 64;
// At most this many datagrams, and this many bytes, in one segmented message.
inline constexpr std::size_t kUdpSegmentsMax = 64;
inline constexpr std::size_t kUdpSegmentedBytesMax = 65000;

// sendmmsg's shape: the number of messages sent, or -1 with errno.
using SendManyFn = std::function<int(struct mmsghdr* messages, unsigned count)>;

struct UdpBatchResult {
  std::size_t sent = 0;
  std::size_t dropped = 0;  // refused by the socket (full, unreachable): lost, as on the wire
  std::size_t sent_bytes = 0;
};

// Sends the packets to `to`, in order. A call that sends only part of its messages is resumed
// after the last one sent; a datagram the socket refuses is dropped and the next one tried, so one
// bad datagram neither stops the burst nor is sent twice. With `segment` set, runs of equal-sized
// datagrams go segmented; a segmented message that fails is sent again datagram by datagram, and
// when the kernel cannot segment at all `segment` is cleared for later bursts.
UdpBatchResult send_datagrams(const PacketBatch& packets, const struct sockaddr* to, socklen_t to_length,
                              const SendManyFn& send_many, bool* segment = nullptr);

// The kernel's sendmmsg on a non-blocking UDP socket.
SendManyFn socket_send_many(int fd);

// Receiving in bursts. libnice reads one datagram per system call (and builds an address object
// for each), which made the receiving network thread the slowest stage of a transfer. Beside
// libnice's socket of the selected pair we bind a second one to the same local address and port;
// the kernel hands it every datagram from the selected pair's peer whose first byte says DTLS or
// SRTP (RFC 7983), and libnice keeps receiving the rest: STUN (checks, consent, keepalives), and
// whatever comes from the peer's other addresses. The peer may send from any pair its checks
// validated, not only the one we selected (a controlling browser on a machine with several
// addresses does), and only libnice knows which those are. Ours reads many datagrams per call
// (recvmmsg), and where the kernel can it takes a run of datagrams coalesced into one (UDP_GRO).
// Beside each of libnice's other sockets a socket of ours takes the answers to our own consent
// checks (ice_consent.hpp), which libnice would drop as answers to nothing it asked.

// What the kernel hands our socket instead of libnice's.
struct DataSteering {
  std::optional<sockaddr_storage> peer;  // its DTLS and SRTP datagrams
  // STUN answers whose transaction ID begins with it, bare or in a TURN server's channel data; 0: none
  std::uint32_t answer_tag = 0;
};

// Opens our socket beside `ice_fd` (bound, non-blocking) with `steering`; -1 when the kernel cannot
// share the port or steer, and then libnice keeps receiving everything.
int open_steered_data_socket(int ice_fd, const DataSteering& steering);
// Steers by `steering` instead of what the socket `fd` had (the selected pair changed); false when
// the kernel refuses.
bool steer_data_from(int fd, const DataSteering& steering);

// The largest coalesced message the kernel hands up (the largest UDP payload).
inline constexpr std::size_t kUdpReceiveSlotBytes = 65536;
inline constexpr unsigned kUdpReceiveSlots = 16;

// Takes each datagram with its sender, in arrival order; false stops the read at once (the socket
// may be gone).
using DatagramSink = std::function<bool(std::span<const std::uint8_t> datagram, const sockaddr_storage& from)>;

struct UdpReceiveResult {
  std::size_t datagrams = 0;
  bool would_block = false;  // the socket is empty
  int error = 0;             // another failure (errno)
};

// Reads what is queued on `fd`, at most about `max_datagrams` datagrams, cutting each coalesced
// message apart at the segment size the kernel reports. The buffers are the caller's, kept
// between calls: kUdpReceiveSlots slots of kUdpReceiveSlotBytes.
class UdpReceiver {
 public:
  UdpReceiver();
  UdpReceiveResult receive(int fd, std::size_t max_datagrams, const DatagramSink& sink);

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace molvex_platform::webrtc
