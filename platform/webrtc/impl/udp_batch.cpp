#include "platform/webrtc/impl/udp_batch.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/webrtc/impl/udp_socket_tuning.hpp"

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

namespace {

// The kernel's choice between the sockets sharing the port: the program sees the UDP payload (and,
// at SKF_NET_OFF, the IP header) and answers an index into the group, 0 for libnice's socket (the
// first of the group) and 1 for ours. Ours takes the answers to our own consent checks (a success
// or error answer, first byte 1, whose transaction ID begins with the tag), from anyone: only our
// check of the answer tells. With a peer, ours also takes DTLS (first byte 20..63) and RTP/RTCP
// (128..191) from the peer's address and port, and the answers to our checks that went through a
// TURN relay, which come back as channel data from the server. Other STUN (0..3), other channel
// data, an empty or short datagram (a load past its end answers 0) and everything else stay with
// libnice.
class SteeringProgram {
 public:
  explicit SteeringProgram(const DataSteering& steering) {
    if (steering.answer_tag != 0) {
      add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0));
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2));  // not an answer: past the tag test
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8));
      jump_if_ours(BPF_JEQ, steering.answer_tag);
      // The same answer relayed by a TURN server on a channel (RFC 8656 section 12.4): a four-byte
      // header (channel 0x4000..0x4FFF, length) before it.
      add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0));
      add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40, 0, 5));  // not a channel: past the block
      add(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0x4F, 4, 0));
      add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 4));
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2));
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12));
      jump_if_ours(BPF_JEQ, steering.answer_tag);
    }
    if (!steering.peer) {
      add(BPF_STMT(BPF_RET | BPF_K, 0));
      finish();
      return;
    }
    const sockaddr_storage& peer = *steering.peer;
    add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0));
    jump_unless(BPF_JGE, 20);
    add(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 63, 0, 2));  // 20..63: to the source check
    jump_unless(BPF_JGE, 128);
    jump_if(BPF_JGT, 191);
    if (peer.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(12)));  // source address
      jump_unless(BPF_JEQ, ntohl(v4.sin_addr.s_addr));
      add(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, net(0)));  // X = the IP header's length
      add(BPF_STMT(BPF_LD | BPF_H | BPF_IND, net(0)));   // source port
      jump_unless(BPF_JEQ, ntohs(v4.sin_port));
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
      // UDP right after the fixed header; a datagram behind extension headers stays with libnice.
      add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net(6)));
      jump_unless(BPF_JEQ, IPPROTO_UDP);
      for (int word = 0; word < 4; ++word) {
        std::uint32_t part = 0;
        std::memcpy(&part, v6.sin6_addr.s6_addr + 4 * word, sizeof part);
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(8 + 4 * word)));
        jump_unless(BPF_JEQ, ntohl(part));
      }
      add(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, net(40)));
      jump_unless(BPF_JEQ, ntohs(v6.sin6_port));
    }
    finish();
  }
  bool attach(int fd) const {
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(code_.size());
    program.filter = const_cast<struct sock_filter*>(code_.data());
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
  }

 private:
  // Where the kernel reads `offset` bytes into the IP header.
  static constexpr std::uint32_t net(int offset) { return static_cast<std::uint32_t>(SKF_NET_OFF + offset); }
  static constexpr std::uint8_t kPending = 0xFF;  // a branch to an answer, filled in at the end
  void add(struct sock_filter instruction) { code_.push_back(instruction); }
  // The two answers at the end, and every branch to them.
  void finish() {
    const auto ours = static_cast<unsigned>(code_.size());
    add(BPF_STMT(BPF_RET | BPF_K, 1));
    const auto libnice = static_cast<unsigned>(code_.size());
    add(BPF_STMT(BPF_RET | BPF_K, 0));
    for (unsigned at : to_ours_) code_[at].jt = static_cast<std::uint8_t>(ours - at - 1);
    for (unsigned at : to_libnice_) {
      auto& branch = code_[at].jt == kPending ? code_[at].jt : code_[at].jf;
      branch = static_cast<std::uint8_t>(libnice - at - 1);
    }
  }
  // To ours if the accumulator passes the test against k.
  void jump_if_ours(unsigned test, std::uint32_t k) {
    to_ours_.push_back(static_cast<unsigned>(code_.size()));
    add(BPF_JUMP(BPF_JMP | test | BPF_K, k, kPending, 0));
  }
  // To libnice unless the accumulator passes the test against k.
  void jump_unless(unsigned test, std::uint32_t k) {
    to_libnice_.push_back(static_cast<unsigned>(code_.size()));
    add(BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, kPending));
  }
  // To libnice if it does.
  void jump_if(unsigned test, std::uint32_t k) {
    to_libnice_.push_back(static_cast<unsigned>(code_.size()));
    add(BPF_JUMP(BPF_JMP | test | BPF_K, k, kPending, 0));
  }

  std::vector<struct sock_filter> code_;
  std::vector<unsigned> to_ours_;
  std::vector<unsigned> to_libnice_;
};

}  // namespace

int open_steered_data_socket(int ice_fd, const DataSteering& steering) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (ice_fd < 0 || ::getsockname(ice_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return -1;
  if (steering.peer && steering.peer->ss_family != local.ss_family) return -1;
  int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // libnice bound its socket without port sharing; the kernel lets a later socket join it once
  // both ask for it (and both belong to this user), making the two one group.
  bool ok = ::setsockopt(ice_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  if (ok && local.ss_family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 && steer_data_from(fd, steering);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  // Coalescing is an optimisation: without it every datagram still comes separately.
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  if (steering.peer) widen_udp_buffers(fd);  // the data comes in bursts; answers alone are few
  return fd;
}

bool steer_data_from(int fd, const DataSteering& steering) {
  if (steering.peer && steering.peer->ss_family != AF_INET && steering.peer->ss_family != AF_INET6) return false;
  return SteeringProgram(steering).attach(fd);
}

UdpReceiver::UdpReceiver() : buffer_(std::size_t{kUdpReceiveSlots} * kUdpReceiveSlotBytes) {}

UdpReceiveResult UdpReceiver::receive(int fd, std::size_t max_datagrams, const DatagramSink& sink) {
  UdpReceiveResult result;
  std::array<struct mmsghdr, kUdpReceiveSlots> messages{};
  std::array<struct iovec, kUdpReceiveSlots> vectors{};
  std::array<sockaddr_storage, kUdpReceiveSlots> from{};
  union Control {
    char buffer[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  };
  std::array<Control, kUdpReceiveSlots> controls{};
  // Each round reads at least one message or ends the loop: bounded by max_datagrams.
  while (result.datagrams < max_datagrams) {
    for (unsigned i = 0; i < kUdpReceiveSlots; ++i) {
      vectors[i] = {buffer_.data() + std::size_t{i} * kUdpReceiveSlotBytes, kUdpReceiveSlotBytes};
      messages[i] = {};
      auto& header = messages[i].msg_hdr;
      header.msg_name = &from[i];
      header.msg_namelen = sizeof from[i];
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_control = controls[i].buffer;
      header.msg_controllen = sizeof controls[i].buffer;
    }
    const int n = ::recvmmsg(fd, messages.data(), kUdpReceiveSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.would_block = true;
      } else {
        result.error = errno;
      }
      return result;
    }
    if (n == 0) {
      result.would_block = true;
      return result;
    }
    for (int m = 0; m < n; ++m) {
      const auto& header = messages[m].msg_hdr;
      if (header.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we take: dropped whole
      std::size_t segment = 0;
      for (auto* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const auto* data = static_cast<const std::uint8_t*>(vectors[m].iov_base);
      const std::size_t length = messages[m].msg_len;
      if (segment == 0) segment = length;
      if (length == 0) {
        ++result.datagrams;
        if (!sink({data, 0}, from[m])) return result;
        continue;
      }
      for (std::size_t at = 0; at < length; at += segment) {
        ++result.datagrams;
        if (!sink({data + at, std::min(segment, length - at)}, from[m])) return result;
      }
    }
    if (static_cast<unsigned>(n) < kUdpReceiveSlots) {
      result.would_block = true;  // the queue was drained by this call
      return result;
    }
  }
  return result;
}

SendManyFn socket_send_many(int fd) {
  return [fd](struct mmsghdr* messages, unsigned count) { return ::sendmmsg(fd, messages, count, MSG_DONTWAIT); };
}

}  // namespace molvex_platform::webrtc
