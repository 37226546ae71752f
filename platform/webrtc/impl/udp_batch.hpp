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

}  // namespace molvex_platform::webrtc
