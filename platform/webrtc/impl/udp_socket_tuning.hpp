#pragma once
// The kernel's default UDP buffers (about 200 KiB) overflow on a burst of video or SCTP packets and
// drop datagrams before libnice reads them; the connection widens the buffers of the socket it
// sends and receives on, and reports what the kernel dropped there.
#include <cstdint>
#include <optional>

namespace molvex_platform::webrtc {

inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

// Asks for `bytes` of receive and send buffer (past net.core.rmem_max when the process may);
// returns the receive buffer the kernel granted (its doubled figure), 0 when it cannot be read.
int widen_udp_buffers(int fd, int bytes = kUdpSocketBufferBytes);
// The receive buffer the kernel holds for the socket now.
int udp_receive_buffer(int fd);
// Datagrams the kernel dropped on this socket because its receive buffer was full (the "drops"
// column of /proc/net/udp or udp6 for the socket's inode); none when the socket is not listed.
std::optional<std::uint64_t> udp_receive_drops(int fd);

}  // namespace molvex_platform::webrtc
