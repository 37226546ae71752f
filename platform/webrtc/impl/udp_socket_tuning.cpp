/*
 * Widens a UDP socket's kernel buffers, reads back the receive size granted, and finds how many
 * datagrams the kernel dropped on it. The drop count comes from scanning /proc/net/udp, then udp6,
 * for the row whose inode equals the one fstat reports for the socket.
 */
#include "platform/webrtc/impl/udp_socket_tuning.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace molvex_platform::webrtc {
namespace {

// Each option is set on its own, so a failure on the receive side does not stop the send side.
void set_buffer(int fd, int forced, int plain, int bytes) {
  // The FORCE options pass the system cap for a process with CAP_NET_ADMIN; others get the cap.
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) return;
  setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

std::optional<std::uint64_t> drops_in(const char* table, unsigned long inode) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  // The header row is skipped; at most 100000 rows are read, so a huge table cannot stall the
  // caller.
  for (int rows = 0; rows < 100000 && std::getline(in, line); ++rows) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    std::istringstream fields(line);
    std::string f[13];
    int n = 0;
    while (n < 13 && fields >> f[n]) ++n;
    // Rows with fewer than 13 fields cannot hold both inode and drops, so they are passed over.
    if (n < 13) continue;
    unsigned long row_inode = 0;
    // A field that fails to parse leaves 0 here, and that row is then compared as inode 0.
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), row_inode);
    if (row_inode != inode) continue;
    std::uint64_t drops = 0;
    std::from_chars(f[12].data(), f[12].data() + f[12].size(), drops);
    return drops;
  }
  return std::nullopt;
}

}  // namespace

int udp_receive_buffer(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return 0;
  return value;
}

int widen_udp_buffers(int fd, int bytes) {
  if (fd < 0) return 0;
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
  // The value read back is what the kernel actually holds, which may be less than `bytes` when the
  // forced option was refused.
  return udp_receive_buffer(fd);
}

std::optional<std::uint64_t> udp_receive_drops(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // The IPv4 table is searched first; only a socket absent there is looked up in udp6.
  if (auto d = drops_in("/proc/net/udp", st.st_ino)) return d;
  return drops_in("/proc/net/udp6", st.st_ino);
}

}  // namespace molvex_platform::webrtc
