#include "platform/webrtc/impl/udp_batch.hpp"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace molvex_platform::webrtc {
namespace {

// Datagrams a round offers at most: kUdpBatchMax messages, each one datagram or a segmented run.
constexpr std::size_t kUdpRoundDatagrams = 256;

// How many datagrams from `first` on fit one segmented message: equal in size, but the last may
// be shorter (the kernel's rule), within the count and byte limits.
std::size_t segment_run(const PacketBatch& packets, std::size_t first, std::size_t limit) {
  const std::size_t size = packets[first].size();
  std::size_t n = 1, bytes = size;
  while (n < limit && first + n < packets.size() && n < kUdpSegmentsMax) {
    const std::size_t next = packets[first + n].size();
    if (next > size || next == 0 || bytes + next > kUdpSegmentedBytesMax) break;
    bytes += next;
    ++n;
    if (next < size) break;  // a shorter one ends the run
  }
  return n;
}

// The errors that say the kernel or the route cannot segment, as opposed to a full buffer.
bool cannot_segment(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

UdpBatchResult send_datagrams(const PacketBatch& packets, const struct sockaddr* to, socklen_t to_length,
                              const SendManyFn& send_many, bool* segment) {
  UdpBatchResult result;
  std::array<struct iovec, kUdpRoundDatagrams> vectors{};
  std::array<struct mmsghdr, kUdpBatchMax> messages{};
  std::array<std::size_t, kUdpBatchMax> counts{};  // datagrams in each message
  union Control {
    char buffer[CMSG_SPACE(sizeof(std::uint16_t))];
    struct cmsghdr align;
  };
  std::array<Control, kUdpBatchMax> controls{};
  std::size_t next = 0;
  bool head_alone = false;  // the round's first datagram goes by itself (its segmented send failed)
  // Each round sends at least one datagram, drops one, or gives up segmenting the head; EINTR is
  // retried a bounded number of times: the loop ends within a few rounds per datagram.
  int interrupted = 0;
  while (next < packets.size()) {
    unsigned count = 0;
    std::size_t offered = 0;
    while (count < kUdpBatchMax && next + offered < packets.size() && offered < kUdpRoundDatagrams) {
      const std::size_t first = next + offered;
      std::size_t run = 1;
      if (segment != nullptr && *segment && !(head_alone && count == 0))
        run = segment_run(packets, first, kUdpRoundDatagrams - offered);
      for (std::size_t i = 0; i < run; ++i) {
        auto packet = packets[first + i];
        vectors[offered + i].iov_base = const_cast<std::uint8_t*>(packet.data());
        vectors[offered + i].iov_len = packet.size();
      }
      auto& header = messages[count].msg_hdr;
      messages[count] = {};
      header.msg_name = const_cast<struct sockaddr*>(to);
      header.msg_namelen = to_length;
      header.msg_iov = &vectors[offered];
      header.msg_iovlen = run;
      if (run > 1) {
        header.msg_control = controls[count].buffer;
        header.msg_controllen = sizeof controls[count].buffer;
        struct cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(packets[first].size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[count] = run;
      offered += run;
      ++count;
    }
    const int n = send_many(messages.data(), count);
    if (n > 0) {
      const auto done = std::min<std::size_t>(static_cast<std::size_t>(n), count);
      for (std::size_t m = 0; m < done; ++m) {
        for (std::size_t i = 0; i < counts[m]; ++i) result.sent_bytes += packets[next + i].size();
        result.sent += counts[m];
        next += counts[m];
      }
      interrupted = 0;
      head_alone = false;
      continue;
    }
    const int error = n < 0 ? errno : 0;
    if (error == EINTR && ++interrupted < 8) continue;
    interrupted = 0;
    if (counts[0] > 1) {
      // The segmented head failed: its datagrams go one by one, and if the kernel cannot segment
      // at all, no later burst tries.
      if (segment != nullptr && cannot_segment(error)) *segment = false;
      head_alone = true;
      continue;
    }
    // The first datagram of this round cannot go (a full socket buffer, an unreachable address):
    // it is lost like a datagram dropped on the way, and SCTP or DTLS sends it again.
    ++result.dropped;
    ++next;
    head_alone = false;
  }
  return result;
}

SendManyFn socket_send_many(int fd) {
  return [fd](struct mmsghdr* messages, unsigned count) { return ::sendmmsg(fd, messages, count, MSG_DONTWAIT); };
}

}  // namespace molvex_platform::webrtc
