#pragma once
// What gathering candidates from STUN and TURN servers needs beyond libnice's defaults, for one
// agent on its network thread.
//
// Retransmissions: libnice gives a STUN or TURN request three transmissions over 2 s; RFC 5389 and
// RFC 8656 ask for seven (Rc) over about half a minute, and a path that loses every other datagram
// needs them. The count is read when a request starts, so it is raised for the requests gathering
// sends and put back once gathering is done: connectivity checks and keepalives keep libnice's.
//
// Refusals: libnice answers every 438 Stale Nonce (and a 401 naming a new realm) to an Allocate with
// a new Allocate on its next tick, without limit, so a server that always answers so gets about
// 150 requests a second for the whole session. libnice offers no way to end one server's
// allocation, so while gathering runs a watch looks at the head of each host socket's queue (before
// libnice reads it) and counts each server's refusals; past kTurnAllocateRefusalsMax it takes that
// refusal off the queue itself and has the kernel drop that server's Allocate answers on that socket.
// libnice's last request then runs out of retransmissions and that server yields no candidate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>

#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/network_thread.hpp"

typedef struct _NiceAgent NiceAgent;

namespace molvex_platform::webrtc {

// Transmissions of one STUN or TURN request while gathering (RFC 5389's Rc).
inline constexpr unsigned kGatheringRequestTransmissions = 7;
// Allocate refusals a server may give on one socket: the first request always draws a 401, and a
// stale nonce now and then is normal. The next refusal is its last.
inline constexpr int kTurnAllocateRefusalsMax = 4;

class ServerGathering {
 public:
  explicit ServerGathering(NetworkThread& thread);
  ~ServerGathering();  // network thread; finish()
  ServerGathering(const ServerGathering&) = delete;
  ServerGathering& operator=(const ServerGathering&) = delete;

  // Right before nice_agent_gather_candidates.
  void before_gather(NiceAgent* agent);
  // Right after it, while gathering still runs: watches the component's host sockets for the relays'
  // refusals.
  void after_gather(NiceAgent* agent, unsigned stream, unsigned component, const std::vector<TurnRelay>& relays);
  // Gathering is done, or the agent is going: later requests get libnice's count again, and the
  // watch ends. What the kernel drops for a server given up stays dropped. Safe to call twice.
  void finish();

  bool gathering() const { return agent_ != nullptr; }
  // Servers given up on some socket so far.
  std::size_t servers_given_up() const { return given_up_; }

 private:
  struct Watch;
  void look(Watch& watch);
  void arm(Watch& watch);
  void give_up(Watch& watch, std::size_t server);

  struct Server {
    ServerEndpoint endpoint;
    sockaddr_in address{};
  };

  NetworkThread& thread_;
  NiceAgent* agent_ = nullptr;  // while gathering; one reference held
  unsigned libnice_transmissions_ = 0;
  std::vector<Server> servers_;  // the relays' TURN servers
  std::vector<std::unique_ptr<Watch>> watches_;
  std::size_t given_up_ = 0;
};

}  // namespace molvex_platform::webrtc
