#pragma once
// A UDP proxy on loopback between ICE agents and a server (a TURN server, say), losing datagrams as
// the test says. Each client address gets its own upstream socket, so the server sees one 5-tuple
// per client, as it would without the proxy. Runs on its own thread until destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace molvex_platform::webrtc::testing {

enum class ProxyDirection { to_server, to_client };

class LossyUdpProxy {
 public:
  // `drop(direction, n)` decides the n-th datagram (from 0) in that direction; true loses it.
  using DropRule = std::function<bool(ProxyDirection, std::uint64_t n)>;
  // The same, seeing the datagram too (a rule by STUN transaction, say).
  using DatagramRule = std::function<bool(ProxyDirection, std::uint64_t n, std::span<const std::uint8_t>)>;
  // `drop(direction, datagram)` decides by what the datagram holds alone (a TURN server's answers
  // only, say), keeping its own counts if it needs any.
  using ContentRule = std::function<bool(ProxyDirection, std::span<const std::uint8_t> datagram)>;

  LossyUdpProxy(const sockaddr_in& server, ContentRule drop)
      : LossyUdpProxy(server, drop ? DatagramRule([drop = std::move(drop)](ProxyDirection d, std::uint64_t,
                                                                          std::span<const std::uint8_t> datagram) {
                        return drop(d, datagram);
                      })
                                   : DatagramRule()) {}

  LossyUdpProxy(const sockaddr_in& server, DropRule drop)
      : LossyUdpProxy(server, drop ? DatagramRule([drop = std::move(drop)](ProxyDirection d, std::uint64_t n,
                                                                          std::span<const std::uint8_t>) {
                        return drop(d, n);
                      })
                                   : DatagramRule()) {}
  LossyUdpProxy(const sockaddr_in& server, DatagramRule drop) : server_(server), drop_(std::move(drop)) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (front_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LossyUdpProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [key, fd] : upstream_) ::close(fd);
    if (front_ >= 0) ::close(front_);
  }
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  std::uint64_t passed(ProxyDirection d) const { return counts_[index(d)].passed.load(); }
  std::uint64_t dropped(ProxyDirection d) const { return counts_[index(d)].dropped.load(); }
  // The first datagrams that came through, one line each: when, which way, kept or lost, and for a
  // STUN message its type and the head of its transaction, so a failure shows what was on the wire.
  std::string trace() const {
    std::lock_guard lock(trace_mutex_);
    std::string out;
    for (const auto& line : trace_) out += line + "\n";
    return out;
  }

 private:
  struct Counts {
    std::atomic<std::uint64_t> passed{0};
    std::atomic<std::uint64_t> dropped{0};
  };
  static int index(ProxyDirection d) { return d == ProxyDirection::to_server ? 0 : 1; }
  static std::uint64_t key_of(const sockaddr_in& a) {
    return static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
  }

  bool lose(ProxyDirection d, std::span<const std::uint8_t> datagram) {
    Counts& c = counts_[index(d)];
    const std::uint64_t n = c.passed + c.dropped;
    const bool lost = drop_ && drop_(d, n, datagram);
    ++(lost ? c.dropped : c.passed);
    note(d, n, lost, datagram);
    return lost;
  }

  void note(ProxyDirection d, std::uint64_t n, bool lost, std::span<const std::uint8_t> datagram) {
    std::lock_guard lock(trace_mutex_);
    if (trace_.size() >= 200) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    char line[160];
    const bool stun = datagram.size() >= 20 && (datagram[0] & 0xC0) == 0;
    std::snprintf(line, sizeof line, "%6lld ms %s #%llu %s %zu bytes", static_cast<long long>(ms.count()),
                  d == ProxyDirection::to_server ? "to server" : "to client", static_cast<unsigned long long>(n),
                  lost ? "lost" : "kept", datagram.size());
    std::string text = line;
    if (stun) {
      std::snprintf(line, sizeof line, " stun %02x%02x transaction %02x%02x%02x%02x", datagram[0], datagram[1],
                    datagram[8], datagram[9], datagram[10], datagram[11]);
      text += line;
    }
    trace_.push_back(std::move(text));
  }
  void note_failure(const char* way) {
    const int error = errno;
    std::lock_guard lock(trace_mutex_);
    if (trace_.size() < 200) trace_.push_back(std::string("       the datagram kept ") + way + " was not sent: " + std::strerror(error));
  }

  void run() {
    std::uint8_t buffer[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      std::vector<sockaddr_in> clients{{}};
      for (const auto& [key, fd] : upstream_) {
        fds.push_back({fd, POLLIN, 0});
        clients.push_back(client_of_.at(key));
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n >= 0 && !lose(ProxyDirection::to_server, {buffer, static_cast<std::size_t>(n)})) {
          const int up = upstream_for(from);
          if (up < 0 || ::sendto(up, buffer, n, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) < 0) {
            note_failure("to server");
          }
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n >= 0 && !lose(ProxyDirection::to_client, {buffer, static_cast<std::size_t>(n)})) {
          if (::sendto(front_, buffer, n, 0, reinterpret_cast<const sockaddr*>(&clients[i]), sizeof clients[i]) < 0) {
            note_failure("to client");
          }
        }
      }
    }
  }

  int upstream_for(const sockaddr_in& client) {
    const auto key = key_of(client);
    if (auto it = upstream_.find(key); it != upstream_.end()) return it->second;
    if (upstream_.size() >= 16) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    upstream_[key] = fd;
    client_of_[key] = client;
    return fd;
  }

  sockaddr_in server_{};
  DatagramRule drop_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex trace_mutex_;
  std::vector<std::string> trace_;
  int front_ = -1;
  sockaddr_in address_{};
  std::map<std::uint64_t, int> upstream_;  // proxy thread only
  std::map<std::uint64_t, sockaddr_in> client_of_;
  Counts counts_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every other datagram in each direction, the first one kept.
inline bool every_other(ProxyDirection, std::uint64_t n) { return n % 2 == 1; }

}  // namespace molvex_platform::webrtc::testing
