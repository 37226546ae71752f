#include "platform/webrtc/impl/udp_batch.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace molvex_platform::webrtc {

UdpBatchResult send_datagrams(const PacketBatch& packets, const struct sockaddr* to, socklen_t to_length,
                              const SendManyFn& send_many) {
  UdpBatchResult result;
  std::array<struct iovec, kUdpBatchMax> vectors{};
  std::array<struct mmsghdr, kUdpBatchMax> messages{};
  std::size_t next = 0;
  // Each round either sends at least one datagram or drops one, and EINTR is retried a bounded
  // number of times: the loop ends within a few rounds per datagram.
  int interrupted = 0;
  while (next < packets.size()) {
    const auto count = static_cast<unsigned>(std::min<std::size_t>(kUdpBatchMax, packets.size() - next));
    for (unsigned i = 0; i < count; ++i) {
      auto packet = packets[next + i];
      vectors[i].iov_base = const_cast<std::uint8_t*>(packet.data());
      vectors[i].iov_len = packet.size();
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<struct sockaddr*>(to);
      messages[i].msg_hdr.msg_namelen = to_length;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = send_many(messages.data(), count);
    if (n > 0) {
      const auto done = std::min<std::size_t>(static_cast<std::size_t>(n), count);
      for (std::size_t i = 0; i < done; ++i) result.sent_bytes += packets[next + i].size();
      result.sent += done;
      next += done;
      interrupted = 0;
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupted < 8) continue;
    // The first datagram of this round cannot go (a full socket buffer, an unreachable address):
    // it is lost like a datagram dropped on the way, and SCTP or DTLS sends it again.
    ++result.dropped;
    ++next;
    interrupted = 0;
  }
  return result;
}

SendManyFn socket_send_many(int fd) {
  return [fd](struct mmsghdr* messages, unsigned count) { return ::sendmmsg(fd, messages, count, MSG_DONTWAIT); };
}

}  // namespace molvex_platform::webrtc
