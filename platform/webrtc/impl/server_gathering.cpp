#include "platform/webrtc/impl/server_gathering.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/base/log.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kServerGatheringLog = "webrtc::ice";
// After each look the watch comes back on a timer of libnice's priority, which runs in the same turn
// as libnice's read of what it looked at; the next datagram is looked at first again.
constexpr std::uint32_t kWatchRestMs = 0;
constexpr std::size_t kStunHeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;  // where a UDP socket's filter finds the payload

using TransactionId = std::array<std::uint8_t, 12>;

// An Allocate error response (RFC 8656): class error, method Allocate, and the magic cookie.
bool is_allocate_refusal(std::span<const std::uint8_t> head) {
  return head.size() >= kStunHeaderBytes && head[0] == 0x01 && head[1] == 0x13 && head[4] == 0x21 &&
         head[5] == 0x12 && head[6] == 0xA4 && head[7] == 0x42;
}

// The socket's filter: Allocate answers (success or error) from the given servers are dropped,
// everything else kept. The program sees the UDP header first and the IP header at SKF_NET_OFF.
std::vector<sock_filter> drop_allocate_answers_from(const std::vector<sockaddr_in>& servers) {
  constexpr auto net = [](int offset) { return static_cast<std::uint32_t>(SKF_NET_OFF + offset); };
  std::vector<sock_filter> code;
  // Slots of jumps to the answers, patched once their places are known.
  std::vector<std::size_t> to_keep;
  std::vector<std::size_t> to_drop;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
  to_keep.push_back(code.size());
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeaderBytes + 2, 0, 0));  // too short: keep
  code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kUdpHeaderBytes));         // STUN message type
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0103, 1, 0));            // Allocate success
  to_keep.push_back(code.size());
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0113, 0, 0));            // Allocate error
  for (const auto& server : servers) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(12)));  // source address
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(server.sin_addr.s_addr), 0, 2));
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));  // source port
    to_drop.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(server.sin_port), 0, 0));
  }
  const std::size_t keep = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
  const std::size_t drop = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  // A test's false branch goes to keep (the first two) and a port's true branch to drop; the
  // other branches fall through.
  code[to_keep[0]].jf = static_cast<std::uint8_t>(keep - to_keep[0] - 1);
  code[to_keep[1]].jf = static_cast<std::uint8_t>(keep - to_keep[1] - 1);
  for (std::size_t at : to_drop) code[at].jt = static_cast<std::uint8_t>(drop - at - 1);
  return code;
}

}  // namespace

struct ServerGathering::Watch {
  struct Server {
    // The requests refused so far: a second look at one refusal, or the answer to a request's
    // retransmission, is not another refusal. At most kTurnAllocateRefusalsMax + 1.
    std::vector<TransactionId> refused;
    bool given_up = false;
  };
  GSocket* socket = nullptr;  // one reference held
  int fd = -1;
  GSource* source = nullptr;
  Timer rest;
  std::vector<Server> servers;
  std::vector<sockaddr_in> dropped;  // the servers whose Allocate answers the kernel drops here
};

ServerGathering::ServerGathering(NetworkThread& thread) : thread_(thread) {}

ServerGathering::~ServerGathering() { finish(); }

void ServerGathering::before_gather(NiceAgent* agent) {
  finish();
  if (agent == nullptr) return;
  agent_ = static_cast<NiceAgent*>(g_object_ref(agent));
  guint transmissions = 0;
  g_object_get(agent_, "stun-max-retransmissions", &transmissions, nullptr);
  libnice_transmissions_ = transmissions;
  g_object_set(agent_, "stun-max-retransmissions", static_cast<guint>(kGatheringRequestTransmissions), nullptr);
}

void ServerGathering::after_gather(NiceAgent* agent, unsigned stream, unsigned component,
                                   const std::vector<TurnRelay>& relays) {
  if (agent_ == nullptr || agent != agent_ || relays.empty()) return;  // gathering ended at once
  for (const auto& relay : relays) {
    Server server{relay.endpoint, {}};
    server.address.sin_family = AF_INET;
    server.address.sin_port = htons(relay.endpoint.port);
    // The resolved literal always parses; one that did not would match no datagram.
    if (inet_pton(AF_INET, relay.endpoint.address.c_str(), &server.address.sin_addr) != 1) server.address.sin_family = 0;
    servers_.push_back(std::move(server));
  }
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream, component);
  if (sockets == nullptr) return;
  for (guint i = 0; i < sockets->len; ++i) {
    auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    if (g_socket_get_family(socket) != G_SOCKET_FAMILY_IPV4 || g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM) {
      continue;  // the relays are IPv4 and UDP
    }
    auto watch = std::make_unique<Watch>();
    watch->socket = static_cast<GSocket*>(g_object_ref(socket));
    watch->fd = g_socket_get_fd(socket);
    watch->servers.resize(servers_.size());
    arm(*watch);
    watches_.push_back(std::move(watch));
  }
  g_ptr_array_unref(sockets);
}

void ServerGathering::finish() {
  for (auto& watch : watches_) {
    watch->rest.cancel();
    if (watch->source != nullptr) {
      g_source_destroy(watch->source);
      g_source_unref(watch->source);
    }
    g_object_unref(watch->socket);
  }
  watches_.clear();
  servers_.clear();
  if (agent_ != nullptr) {
    g_object_set(agent_, "stun-max-retransmissions", static_cast<guint>(libnice_transmissions_), nullptr);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
}

// Looks at the head of the socket's queue before libnice reads it; the watch's priority is above
// libnice's, so it goes after each look and returns on a timer, or libnice would never get a turn.
void ServerGathering::arm(Watch& watch) {
  watch.source = g_unix_fd_source_new(watch.fd, G_IO_IN);
  g_source_set_priority(watch.source, G_PRIORITY_DEFAULT - 1);
  struct Call {
    ServerGathering* self;
    Watch* watch;
  };
  g_source_set_callback(
      // An fd source calls back with the descriptor and condition; the cast goes through void (*)(),
      // as G_SOURCE_FUNC does.
      watch.source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->self->look(*call->watch);
        return G_SOURCE_REMOVE;
      })),
      new Call{this, &watch}, +[](gpointer data) { delete static_cast<Call*>(data); });
  g_source_attach(watch.source, thread_.context());
}

void ServerGathering::look(Watch& watch) {
  std::uint8_t head[kStunHeaderBytes];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = ::recvfrom(watch.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
  const std::span<const std::uint8_t> seen(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (is_allocate_refusal(seen) && from.sin_family == AF_INET) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      const sockaddr_in& address = servers_[i].address;
      if (address.sin_family != AF_INET || address.sin_addr.s_addr != from.sin_addr.s_addr ||
          address.sin_port != from.sin_port) {
        continue;
      }
      auto& server = watch.servers[i];
      TransactionId id;
      std::copy(head + 8, head + kStunHeaderBytes, id.begin());
      if (server.given_up || std::find(server.refused.begin(), server.refused.end(), id) != server.refused.end()) break;
      server.refused.push_back(id);
      if (server.refused.size() > static_cast<std::size_t>(kTurnAllocateRefusalsMax)) {
        // Taken off the queue here: libnice would answer it with yet another Allocate.
        (void)::recv(watch.fd, head, sizeof head, MSG_DONTWAIT);
        give_up(watch, i);
      }
      break;
    }
  }
  g_source_unref(watch.source);
  watch.source = nullptr;
  thread_.schedule(watch.rest, kWatchRestMs, [this, &watch] { arm(watch); });
}

void ServerGathering::give_up(Watch& watch, std::size_t server) {
  watch.servers[server].given_up = true;
  ++given_up_;
  watch.dropped.push_back(servers_[server].address);
  auto code = drop_allocate_answers_from(watch.dropped);
  sock_fprog program{};
  program.len = static_cast<unsigned short>(code.size());
  program.filter = code.data();
  const bool dropped = ::setsockopt(watch.fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  molvex_core::log::warn(kServerGatheringLog, "a TURN server refused our allocation {} times: no relay from it{}",
                         kTurnAllocateRefusalsMax + 1, dropped ? "" : " (its answers still reach libnice)");
  molvex_core::log::debug(kServerGatheringLog, "gave up on TURN server {}:{}", servers_[server].endpoint.address,
                          servers_[server].endpoint.port);
}

}  // namespace molvex_platform::webrtc
