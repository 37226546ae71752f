#include "platform/webrtc/impl/udp_batch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/platform/webrtc/loopback_udp.hpp"

namespace molvex_platform::webrtc {
namespace {

using UdpDatagram = std::vector<std::uint8_t>;

// Datagrams of differing sizes whose bytes name their position.
std::vector<UdpDatagram> udp_numbered(std::size_t count) {
  std::vector<UdpDatagram> out;
  for (std::size_t i = 0; i < count; ++i) {
    UdpDatagram d(1 + (i * 37) % 1200, static_cast<std::uint8_t>(i));
    d[0] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(std::move(d));
  }
  return out;
}

PacketBatch udp_batch_of(const std::vector<UdpDatagram>& datagrams) {
  PacketBatch batch;
  for (const auto& d : datagrams) batch.append(d);
  return batch;
}

// A sendmmsg that follows a script: each call takes the next step's answer (how many of the
// offered messages it accepts, or an errno), then accepts everything once the script runs out. A
// segmented message (UDP_SEGMENT) is cut apart as the kernel would, or refused with
// `segment_error` when that is set.
struct UdpScriptedSocket {
  struct Step {
    int accept = 0;  // messages accepted; with error set, the call fails instead
    int error = 0;
  };
  std::vector<Step> script;
  int segment_error = 0;
  std::size_t calls = 0;
  std::size_t segmented = 0;  // segmented messages accepted
  std::vector<UdpDatagram> wire;
  sockaddr_in to{};

  static std::optional<std::uint16_t> segment_size(const msghdr& header) {
    for (auto* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
      std::uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
    return std::nullopt;
  }

  SendManyFn fn() {
    return [this](mmsghdr* messages, unsigned count) -> int {
      EXPECT_GT(count, 0u);
      EXPECT_LE(count, kUdpBatchMax);
      Step step = calls < script.size() ? script[calls] : Step{static_cast<int>(count), 0};
      ++calls;
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      const unsigned n = std::min<unsigned>(count, static_cast<unsigned>(step.accept));
      for (unsigned i = 0; i < n; ++i) {
        const auto& header = messages[i].msg_hdr;
        EXPECT_EQ(header.msg_namelen, sizeof to);
        EXPECT_EQ(std::memcmp(header.msg_name, &to, sizeof to), 0);
        UdpDatagram bytes;
        for (std::size_t v = 0; v < header.msg_iovlen; ++v) {
          const auto* p = static_cast<const std::uint8_t*>(header.msg_iov[v].iov_base);
          bytes.insert(bytes.end(), p, p + header.msg_iov[v].iov_len);
        }
        auto size = segment_size(header);
        if (!size) {
          EXPECT_EQ(header.msg_iovlen, 1u);
          wire.push_back(std::move(bytes));
          continue;
        }
        if (segment_error != 0) {
          if (i > 0) return static_cast<int>(i);
          errno = segment_error;
          return -1;
        }
        ++segmented;
        EXPECT_LE(bytes.size(), kUdpSegmentedBytesMax);
        for (std::size_t at = 0; at < bytes.size(); at += *size)
          wire.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + *size));
      }
      return static_cast<int>(n);
    };
  }
};

struct UdpBatchCase {
  std::string name;
  std::size_t count;
  std::vector<UdpScriptedSocket::Step> script;
  std::vector<std::size_t> lost;  // positions that must be dropped, in order
  std::size_t max_calls;
};

TEST(UdpBatch, SendsEveryDatagramWholeAndInOrderResumingPartialSends) {
  const std::vector<UdpBatchCase> cases = {
      {"all accepted", 150, {}, {}, 3},
      {"a few per call", 40, {{5, 0}, {1, 0}, {3, 0}, {7, 0}}, {}, 10},
      {"interrupted, then resumed", 20, {{0, EINTR}, {4, 0}, {0, EINTR}}, {}, 5},
      {"a full socket drops one datagram", 20, {{6, 0}, {0, EAGAIN}}, {6}, 4},
      {"no buffer space twice in a row", 70, {{0, ENOBUFS}, {0, ENOBUFS}}, {0, 1}, 5},
      {"nothing goes", 5, std::vector<UdpScriptedSocket::Step>(5, {0, EPERM}), {0, 1, 2, 3, 4}, 5},
      {"an empty burst", 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagrams = udp_numbered(c.count);
    UdpScriptedSocket socket;
    socket.script = c.script;
    socket.to.sin_family = AF_INET;
    socket.to.sin_port = htons(4242);
    socket.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto result = send_datagrams(udp_batch_of(datagrams), reinterpret_cast<const sockaddr*>(&socket.to),
                                 sizeof socket.to, socket.fn());
    std::vector<UdpDatagram> expected;
    std::size_t expected_bytes = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      expected.push_back(datagrams[i]);
      expected_bytes += datagrams[i].size();
    }
    EXPECT_EQ(socket.wire, expected);
    EXPECT_EQ(result.sent, expected.size());
    EXPECT_EQ(result.dropped, c.lost.size());
    EXPECT_EQ(result.sent_bytes, expected_bytes);
    EXPECT_LE(socket.calls, c.max_calls);
  }
}

// SCTP's full packets are equal in size; acknowledgements and message tails are shorter.
std::vector<UdpDatagram> udp_transfer_like(std::size_t count) {
  std::vector<UdpDatagram> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = i % 23 == 22 ? 60 : i % 57 == 56 ? 700 : 1237;
    UdpDatagram d(size, static_cast<std::uint8_t>(i));
    d[0] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(UdpBatch, RunsOfEqualDatagramsGoSegmentedAndComeApartUnchanged) {
  struct SegmentCase {
    std::string name;
    std::vector<UdpScriptedSocket::Step> script;
    int segment_error;
    std::vector<std::size_t> lost;
    bool segmenting_after;
  };
  const std::vector<SegmentCase> cases = {
      {"segmented", {}, 0, {}, true},
      {"partly accepted, then resumed", {{1, 0}, {2, 0}, {0, EINTR}}, 0, {}, true},
      {"a full socket: the head goes alone, then is dropped", {{0, EAGAIN}, {0, EAGAIN}}, 0, {0}, true},
      {"the kernel cannot segment", {}, EIO, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagrams = udp_transfer_like(500);
    UdpScriptedSocket socket;
    socket.script = c.script;
    socket.segment_error = c.segment_error;
    bool segment = true;
    auto result = send_datagrams(udp_batch_of(datagrams), reinterpret_cast<const sockaddr*>(&socket.to),
                                 sizeof socket.to, socket.fn(), &segment);
    std::vector<UdpDatagram> expected;
    for (std::size_t i = 0; i < datagrams.size(); ++i)
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      else expected.push_back(datagrams[i]);
    EXPECT_EQ(socket.wire, expected);
    EXPECT_EQ(result.sent, expected.size());
    EXPECT_EQ(result.dropped, c.lost.size());
    EXPECT_EQ(segment, c.segmenting_after);
    if (c.segmenting_after) {
      EXPECT_GT(socket.segmented, 0u);
      EXPECT_LT(socket.calls, 20u);  // 500 datagrams, a few dozen messages
    }
  }
}

TEST(UdpBatch, AKernelSocketReceivesTheBurstAsSeparateDatagramsInOrder) {
  auto udp = testing::loopback_udp();
  ASSERT_TRUE(udp);
  const int rx = udp->rx, tx = udp->tx;
  sockaddr_in at = udp->to;
  // Fewer than fit the default receive buffer: nothing reads while each burst arrives. Both with
  // and without segmenting (a kernel that cannot segment turns it off and still sends everything).
  for (bool segmenting : {false, true}) {
    SCOPED_TRACE(segmenting ? "segmenting" : "one by one");
    const auto datagrams = segmenting ? udp_transfer_like(48) : udp_numbered(48);
    bool segment = segmenting;
    auto result = send_datagrams(udp_batch_of(datagrams), reinterpret_cast<const sockaddr*>(&at), sizeof at,
                                 socket_send_many(tx), &segment);
    EXPECT_EQ(result.sent, datagrams.size());
    EXPECT_EQ(result.dropped, 0u);
    std::vector<UdpDatagram> got;
    std::vector<std::uint8_t> buffer(70000);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      ssize_t n = recv(rx, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      got.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(got, datagrams);
  }
}

// Binds `fd` to `ip` on a port the kernel picks; its address, or none.
std::optional<sockaddr_storage> bind_to(int fd, const char* ip) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

// Sends {first, 0x55, 0xAA} (or an empty datagram) from `from` to `to` and answers which of the
// two sockets sharing that port received it, `ice` or `data`, having read it there; -1 if neither.
int receiving_socket(int from, const sockaddr_storage& to, std::optional<std::uint8_t> first, int ice, int data) {
  const std::uint8_t datagram[] = {first.value_or(0), 0x55, 0xAA};
  const std::size_t size = first ? sizeof datagram : 0;
  const socklen_t length = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (sendto(from, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), length) != static_cast<ssize_t>(size))
    return -1;
  pollfd p[2] = {{ice, POLLIN, 0}, {data, POLLIN, 0}};
  if (poll(p, 2, 2000) != 1) return -1;
  const int arrived = (p[1].revents & POLLIN) ? data : ice;
  std::uint8_t got[8] = {};
  if (recv(arrived, got, sizeof got, 0) != static_cast<ssize_t>(size) || (first && got[0] != *first)) return -1;
  return arrived;
}

// Which of the two sockets sharing the port a datagram from the peer reaches, by its first byte:
// DTLS and SRTP/SRTCP to ours, STUN, TURN channel data and the rest to libnice's.
TEST(UdpReceive, TheDataSocketTakesDtlsAndSrtpAndLeavesStunToLibnice) {
  auto udp = testing::loopback_udp();
  ASSERT_TRUE(udp);
  const auto peer = bind_to(udp->tx, "127.0.0.1");
  ASSERT_TRUE(peer);
  const int data = open_steered_data_socket(udp->rx, DataSteering{*peer, 0});
  ASSERT_GE(data, 0) << "the kernel cannot share the port";
  sockaddr_storage to{};
  std::memcpy(&to, &udp->to, sizeof udp->to);
  struct Case {
    std::uint8_t first;
    bool ours;
  };
  const std::vector<Case> cases = {{0x00, false}, {0x01, false}, {19, false}, {20, true},  {22, true},
                                   {63, true},    {64, false},   {127, false}, {128, true}, {191, true},
                                   {192, false},  {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    EXPECT_EQ(receiving_socket(udp->tx, to, c.first, udp->rx, data), c.ours ? data : udp->rx);
  }
  // An empty datagram has no first byte: libnice's.
  EXPECT_EQ(receiving_socket(udp->tx, to, std::nullopt, udp->rx, data), udp->rx);
  close(data);
}

// The data socket takes only what its peer sends, address and port; the peer's other addresses
// and anyone else stay with libnice, which takes data only from addresses its checks validated.
// Steered to another peer, it takes that one's datagrams instead.
TEST(UdpReceive, TheDataSocketTakesOnlyItsPeersDatagramsAndFollowsASteer) {
  struct Family {
    const char* local;
    const char* elsewhere;  // another address of this machine
  };
  for (const Family& family : {Family{"127.0.0.1", "127.0.0.2"}, Family{"::1", "::1"}}) {
    SCOPED_TRACE(family.local);
    const int domain = std::string_view(family.local).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    int ice = socket(domain, SOCK_DGRAM, 0), a = socket(domain, SOCK_DGRAM, 0), b = socket(domain, SOCK_DGRAM, 0),
        c = socket(domain, SOCK_DGRAM, 0);
    const auto at = bind_to(ice, family.local);
    const auto from_a = bind_to(a, family.local), from_b = bind_to(b, family.local);
    const bool elsewhere = bind_to(c, family.elsewhere).has_value();
    if (!at && domain == AF_INET6) {
      for (int fd : {ice, a, b, c}) close(fd);
      continue;  // no IPv6 loopback here
    }
    ASSERT_TRUE(at && from_a && from_b && elsewhere);
    const int data = open_steered_data_socket(ice, DataSteering{*from_a, 0});
    ASSERT_GE(data, 0);
    EXPECT_EQ(receiving_socket(a, *at, 22, ice, data), data);
    EXPECT_EQ(receiving_socket(a, *at, 0x80, ice, data), data);
    EXPECT_EQ(receiving_socket(a, *at, 0x00, ice, data), ice);
    EXPECT_EQ(receiving_socket(b, *at, 22, ice, data), ice);    // same address, another port
    EXPECT_EQ(receiving_socket(b, *at, 0x80, ice, data), ice);
    EXPECT_EQ(receiving_socket(c, *at, 22, ice, data), ice);    // another address
    ASSERT_TRUE(steer_data_from(data, DataSteering{*from_b, 0}));
    EXPECT_EQ(receiving_socket(b, *at, 22, ice, data), data);
    EXPECT_EQ(receiving_socket(b, *at, 0x00, ice, data), ice);
    EXPECT_EQ(receiving_socket(a, *at, 22, ice, data), ice);
    for (int fd : {ice, a, b, c, data}) close(fd);
  }
}

// Which of the two sockets sharing the port `datagram` from `from` reaches, read there; -1 if neither.
int receiving_socket_of(int from, const sockaddr_storage& to, const std::vector<std::uint8_t>& datagram, int ice, int data) {
  const socklen_t length = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) !=
      static_cast<ssize_t>(datagram.size()))
    return -1;
  pollfd p[2] = {{ice, POLLIN, 0}, {data, POLLIN, 0}};
  if (poll(p, 2, 2000) != 1) return -1;
  const int arrived = (p[1].revents & POLLIN) ? data : ice;
  std::vector<std::uint8_t> got(datagram.size() + 1);
  return recv(arrived, got.data(), got.size(), 0) == static_cast<ssize_t>(datagram.size()) ? arrived : -1;
}

// Answers to our own consent checks (success or error, the transaction ID beginning with the tag),
// bare or relayed on a TURN server's channel, come to our socket from any address, with or without a peer's data steered there; every other
// STUN message, a wrong tag and a datagram too short to hold one stay with libnice.
TEST(UdpReceive, TheDataSocketTakesAnswersCarryingItsTagFromAnyone) {
  int ice = socket(AF_INET, SOCK_DGRAM, 0), a = socket(AF_INET, SOCK_DGRAM, 0), c = socket(AF_INET, SOCK_DGRAM, 0);
  const auto at = bind_to(ice, "127.0.0.1");
  const auto from_a = bind_to(a, "127.0.0.1");
  ASSERT_TRUE(at && from_a && bind_to(c, "127.0.0.2"));
  constexpr std::uint32_t kTag = 0x5A5A1234;
  auto stun = [](std::uint16_t type, std::uint32_t tag) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0,
                                     0x21, 0x12, 0xA4, 0x42,
                                     static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
                                     static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag),
                                     1, 2, 3, 4, 5, 6, 7, 8};
  };
  const auto on_channel = [](std::uint16_t channel, std::vector<std::uint8_t> inner) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                                     static_cast<std::uint8_t>(inner.size() >> 8), static_cast<std::uint8_t>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"a success answer with the tag", stun(0x0101, kTag), true},
      {"an error answer with the tag", stun(0x0111, kTag), true},
      {"a success answer with another tag", stun(0x0101, kTag ^ 1), false},
      {"a request with the tag", stun(0x0001, kTag), false},
      {"an indication with the tag", stun(0x0011, kTag), false},
      {"too short for a tag", {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0x5A, 0x5A, 0x12}, false},
      {"DTLS", {22, 0xFE, 0xFD, 0, 0}, false},
      // Through a TURN relay: the same behind a channel's four bytes.
      {"a relayed success answer with the tag", on_channel(0x4001, stun(0x0101, kTag)), true},
      {"a relayed error answer with the tag", on_channel(0x4FFF, stun(0x0111, kTag)), true},
      {"a relayed answer with another tag", on_channel(0x4001, stun(0x0101, kTag ^ 1)), false},
      {"a relayed request with the tag", on_channel(0x4001, stun(0x0001, kTag)), false},
      {"relayed data", on_channel(0x4001, {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0x5A, 0x5A, 0x12, 0x34, 0, 0}), false},
      {"past the channel numbers", on_channel(0x5001, stun(0x0101, kTag)), false},
  };
  for (const bool with_peer : {false, true}) {
    SCOPED_TRACE(with_peer ? "with a peer's data" : "answers only");
    DataSteering steering{std::nullopt, kTag};
    if (with_peer) steering.peer = *from_a;
    const int data = open_steered_data_socket(ice, steering);
    ASSERT_GE(data, 0);
    for (const auto& x : cases) {
      SCOPED_TRACE(x.what);
      const bool dtls_from_peer = with_peer && x.datagram[0] == 22;
      EXPECT_EQ(receiving_socket_of(a, *at, x.datagram, ice, data), x.ours || dtls_from_peer ? data : ice);
      EXPECT_EQ(receiving_socket_of(c, *at, x.datagram, ice, data), x.ours ? data : ice);
    }
    close(data);
  }
  for (int fd : {ice, a, c}) close(fd);
}

// A burst read in few calls comes apart into the datagrams sent, in order, whether the kernel
// coalesced runs of them (sent segmented) or not, and however the reads split the queue.
TEST(UdpReceive, ReadsABurstInFewCallsAsTheSameDatagramsInOrder) {
  for (bool segmenting : {false, true}) {
    SCOPED_TRACE(segmenting ? "segmented" : "one by one");
    auto udp = testing::loopback_udp();
    ASSERT_TRUE(udp);
    const auto peer = bind_to(udp->tx, "127.0.0.1");
    ASSERT_TRUE(peer);
    const int data = open_steered_data_socket(udp->rx, DataSteering{*peer, 0});
    ASSERT_GE(data, 0);
    auto datagrams = segmenting ? udp_transfer_like(300) : udp_numbered(300);
    for (auto& d : datagrams) d.insert(d.begin(), 23);  // a DTLS record's first byte
    bool segment = segmenting;
    auto sent = send_datagrams(udp_batch_of(datagrams), udp->address(), sizeof udp->to, socket_send_many(udp->tx),
                               &segment);
    ASSERT_EQ(sent.sent, datagrams.size());
    UdpReceiver receiver;
    std::vector<UdpDatagram> got;
    std::size_t calls = 0;
    while (got.size() < datagrams.size() && calls < 200) {
      pollfd p{data, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      ++calls;
      auto result = receiver.receive(data, 40, [&](std::span<const std::uint8_t> d, const sockaddr_storage& from) {
        EXPECT_EQ(from.ss_family, AF_INET);
        got.emplace_back(d.begin(), d.end());
        return true;
      });
      EXPECT_EQ(result.error, 0);
    }
    EXPECT_EQ(got, datagrams);
    EXPECT_LT(calls, 60u);
    close(data);
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
