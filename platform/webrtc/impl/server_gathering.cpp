#include "platform/webrtc/impl/server_gathering.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "platform/webrtc/impl/ice_socket_sends.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kServerGatheringLog = "webrtc::ice";
// After each look the watch comes back on a timer of libnice's priority, which runs in the same turn
// as libnice's read of what it looked at; the next datagram is looked at first again.
constexpr std::uint32_t kWatchRestMs = 0;
constexpr std::size_t kStunHeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;  // where a UDP socket's filter finds the payload

using TransactionId = TurnTransactionId;

// TURN methods (RFC 8656), all below 16: a response's type is 0x0100 (success) or 0x0110 (error)
// plus the method.
constexpr std::uint8_t kAllocate = 0x3;
struct SessionMethod {
  std::uint8_t method;
  std::string_view name;
};
// What libnice's relays ask for after the Allocate, each looping on 438 as the Allocate does.
constexpr std::uint8_t kCreatePermission = 0x8;
constexpr std::uint8_t kChannelBind = 0x9;
constexpr std::array<SessionMethod, 3> kSessionMethods{{{0x4, "Refresh"}, {0x8, "CreatePermission"}, {0x9, "ChannelBind"}}};

struct Answer {
  std::uint8_t method = 0;
  bool error = false;
};

// A TURN response (success or error) of one of the methods above: the class bits, a method below
// 16, and the magic cookie.
std::optional<Answer> turn_answer(std::span<const std::uint8_t> head) {
  if (head.size() < kStunHeaderBytes || head[0] != 0x01 || (head[1] & 0xE0) != 0 || head[4] != 0x21 ||
      head[5] != 0x12 || head[6] != 0xA4 || head[7] != 0x42) {
    return std::nullopt;
  }
  return Answer{static_cast<std::uint8_t>(head[1] & 0x0F), (head[1] & 0x10) != 0};
}

// A server whose answers of one method the kernel drops.
using DroppedAnswers = std::pair<sockaddr_in, std::uint8_t>;

// The socket's filter: answers (success or error) of the given methods from the given servers are
// dropped, everything else kept. The program sees the UDP header first and the IP header at
// SKF_NET_OFF. Every jump is short: each entry's block falls through to the next one.
std::vector<sock_filter> drop_answers_from(const std::vector<DroppedAnswers>& entries) {
  constexpr auto net = [](int offset) { return static_cast<std::uint32_t>(SKF_NET_OFF + offset); };
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeaderBytes + 2, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));  // too short: keep
  for (const auto& [server, method] : entries) {
    // Eight instructions: a test that fails skips what is left of them.
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kUdpHeaderBytes));  // STUN message type
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0100u | method, 1, 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0110u | method, 0, 5));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(12)));  // source address
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(server.sin_addr.s_addr), 0, 3));
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));  // source port
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(server.sin_port), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
  return code;
}

}  // namespace

struct ServerGathering::Watch {
  // One method's requests to one server: the last the server granted, as far as the watch saw.
  struct Run {
    std::optional<TransactionId> granted;
    bool given_up = false;
  };
  struct Server {
    Run allocate;  // never starts again: libnice allocates once
    std::array<Run, kSessionMethods.size()> session;
  };
  GSocket* socket = nullptr;  // one reference held
  int fd = -1;
  std::unique_ptr<TurnRequestsSent> sent;  // what libnice asked on it: only answers to those count
  GSource* source = nullptr;
  Timer rest;
  std::vector<Server> servers;
  std::vector<std::pair<sockaddr_in, std::uint8_t>> dropped;  // servers and methods whose answers the kernel drops here
};

ServerGathering::ServerGathering(NetworkThread& thread) : thread_(thread) {}

ServerGathering::~ServerGathering() { finish(); }

void ServerGathering::before_gather(NiceAgent* agent) {
  finish();
  if (agent == nullptr) return;
  agent_ = static_cast<NiceAgent*>(g_object_ref(agent));
  gathering_ = true;
  early_ = std::make_unique<TurnRequestsSent>(TurnRequestsSent::kAnySocket);
  guint transmissions = 0;
  g_object_get(agent_, "stun-max-retransmissions", &transmissions, nullptr);
  libnice_transmissions_ = transmissions;
  g_object_set(agent_, "stun-max-retransmissions", static_cast<guint>(kGatheringRequestTransmissions), nullptr);
}

void ServerGathering::after_gather(NiceAgent* agent, unsigned stream, unsigned component,
                                   const std::vector<TurnRelay>& relays) {
  const std::unique_ptr<TurnRequestsSent> early = std::move(early_);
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
    Watch* watched = watch.get();
    watch->sent = std::make_unique<TurnRequestsSent>(
        watch->fd, [this, watched](const TurnRequestsSent& log, const sockaddr_in& to, std::uint8_t method) {
          if (thread_.on_thread()) on_request(*watched, log, to, method);
        });
    if (early) watch->sent->adopt(*early);
    watch->servers.resize(servers_.size());
    arm(*watch);
    watches_.push_back(std::move(watch));
  }
  g_ptr_array_unref(sockets);
}

void ServerGathering::gathering_done() {
  if (!gathering_) return;
  gathering_ = false;
  g_object_set(agent_, "stun-max-retransmissions", static_cast<guint>(libnice_transmissions_), nullptr);
}

void ServerGathering::finish() {
  gathering_done();
  for (auto& watch : watches_) {
    watch->rest.cancel();
    if (watch->source != nullptr) {
      g_source_destroy(watch->source);
      g_source_unref(watch->source);
    }
    g_object_unref(watch->socket);
  }
  watches_.clear();
  early_.reset();
  servers_.clear();
  if (agent_ != nullptr) {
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
  const auto answer = turn_answer(std::span<const std::uint8_t>(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  std::optional<std::size_t> server;
  if (answer && from.sin_family == AF_INET) {
    for (std::size_t i = 0; i < servers_.size() && !server; ++i) {
      const sockaddr_in& address = servers_[i].address;
      if (address.sin_family == AF_INET && address.sin_addr.s_addr == from.sin_addr.s_addr &&
          address.sin_port == from.sin_port) {
        server = i;
      }
    }
  }
  const auto method = !answer ? kSessionMethods.end()
                              : std::find_if(kSessionMethods.begin(), kSessionMethods.end(),
                                             [&](const SessionMethod& m) { return m.method == answer->method; });
  TransactionId id;
  std::copy(head + 8, head + kStunHeaderBytes, id.begin());
  // A grant counts only when it answers a request libnice sent on this socket: anyone can send a
  // datagram from the server's address, but only the server and the path see our IDs.
  if (server && method != kSessionMethods.end() && !answer->error && watch.sent->sent(answer->method, id)) {
    // A later refusal starts a new run.
    watch.servers[*server].session[static_cast<std::size_t>(method - kSessionMethods.begin())].granted = id;
    if (answer->method == kChannelBind) ++channel_binds_granted_;
  }
  rest(watch);
}

// The watch goes after each look and comes back on a timer (see arm()).
void ServerGathering::rest(Watch& watch) {
  g_source_unref(watch.source);
  watch.source = nullptr;
  thread_.schedule(watch.rest, kWatchRestMs, [this, &watch] { arm(watch); });
}

// A new transaction libnice starts (ice_socket_sends.hpp), before it leaves; under the send watch's
// lock, inside libnice's call. The transactions in a row, less the first, are the refusals libnice
// took for the server's (438 or 401): past the method's limit the kernel drops the server's answers
// of that method, this request's included, and libnice's request runs out of retransmissions.
void ServerGathering::on_request(Watch& watch, const TurnRequestsSent& log, const sockaddr_in& to, std::uint8_t method) {
  std::optional<std::size_t> server;
  for (std::size_t i = 0; i < servers_.size() && !server; ++i) {
    const sockaddr_in& address = servers_[i].address;
    if (address.sin_family == AF_INET && address.sin_addr.s_addr == to.sin_addr.s_addr && address.sin_port == to.sin_port) {
      server = i;
    }
  }
  if (!server) return;
  if (method == kAllocate) {
    auto& run = watch.servers[*server].allocate;
    // libnice allocates once: every Allocate of the socket is one run.
    if (!run.given_up && log.run_held(to, method, std::numeric_limits<std::uint64_t>::max(), std::nullopt) >
                             static_cast<std::size_t>(kTurnAllocateRefusalsMax) + 1) {
      give_up(watch, *server);
    }
    return;
  }
  const auto found = std::find_if(kSessionMethods.begin(), kSessionMethods.end(),
                                  [&](const SessionMethod& m) { return m.method == method; });
  if (found == kSessionMethods.end()) return;
  const auto index = static_cast<std::size_t>(found - kSessionMethods.begin());
  auto& run = watch.servers[*server].session[index];
  const std::size_t limit = static_cast<std::size_t>(kTurnRequestRefusalsMax) + (method == kCreatePermission ? peers_ : 0);
  if (!run.given_up && log.run_held(to, method, kTurnRefusalRunGapMs, run.granted) > limit + 1) {
    give_up_method(watch, *server, index);
  }
}

bool ServerGathering::drop_answers(Watch& watch) {
  auto code = drop_answers_from(watch.dropped);
  sock_fprog program{};
  program.len = static_cast<unsigned short>(code.size());
  program.filter = code.data();
  return ::setsockopt(watch.fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void ServerGathering::give_up(Watch& watch, std::size_t server) {
  watch.servers[server].allocate.given_up = true;
  ++given_up_;
  watch.dropped.push_back({servers_[server].address, kAllocate});
  const bool dropped = drop_answers(watch);
  molvex_core::log::warn(kServerGatheringLog, "a TURN server refused our allocation {} times: no relay from it{}",
                         kTurnAllocateRefusalsMax + 1, dropped ? "" : " (its answers still reach libnice)");
  molvex_core::log::debug(kServerGatheringLog, "gave up on TURN server {}:{}", servers_[server].endpoint.address,
                          servers_[server].endpoint.port);
}

void ServerGathering::give_up_method(Watch& watch, std::size_t server, std::size_t method) {
  watch.servers[server].session[method].given_up = true;
  ++requests_given_up_;
  watch.dropped.push_back({servers_[server].address, kSessionMethods[method].method});
  const bool dropped = drop_answers(watch);
  molvex_core::log::warn(kServerGatheringLog, "a TURN server refused our {} {} times in a row: no more of its answers to it{}",
                         kSessionMethods[method].name, kTurnRequestRefusalsMax + 1,
                         dropped ? "" : " (they still reach libnice)");
  molvex_core::log::debug(kServerGatheringLog, "gave up on {} with TURN server {}:{}", kSessionMethods[method].name,
                          servers_[server].endpoint.address, servers_[server].endpoint.port);
}

}  // namespace molvex_platform::webrtc
