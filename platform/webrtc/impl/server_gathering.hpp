#pragma once
// What gathering candidates from STUN and TURN servers, and then keeping the relays, need beyond
// libnice's defaults, for one agent on its network thread.
//
// Retransmissions: libnice gives a STUN or TURN request three transmissions over 2 s; RFC 5389 and
// RFC 8656 ask for seven (Rc) over about half a minute, and a path that loses every other datagram
// needs them. The count is read when a request starts, so it is raised for the requests gathering
// sends and put back once gathering is done: connectivity checks and keepalives keep libnice's.
//
// Refusals: libnice answers every 438 Stale Nonce (and a 401 naming a new realm) with a new request
// and without limit: to an Allocate on its next tick while gathering, and at once, for the whole
// session, to the CreatePermission, ChannelBind and Refresh requests its relays send. A server that
// always answers so gets about 150 Allocates a second, and thousands of the others from a near
// server, for as long as the session lasts. libnice offers no way to stop one server, so we watch
// the TURN requests libnice sends on each host socket (ice_socket_sends.hpp): libnice starts a new
// transaction only for a refusal it took as the server's, whose transaction ID only the server and
// the path see, so forged refusals count for nothing, and none is missed. Past the method's limit of
// transactions in a row, the kernel drops that server's answers of that method on that socket,
// starting with the request just sent. libnice's last request then runs out of retransmissions: no
// relay from that server (Allocate), a permission or channel libnice goes
// on without (the server refused it anyway), or an allocation left to lapse (Refresh).
//
// What the watch cannot mend: libnice gives CreatePermission and ChannelBind three transmissions
// 0.5 s apart whatever its properties say (its TURN socket starts their timers with the library's
// compiled-in defaults). A ChannelBind whose answers are all lost leaves the server sending that
// peer's data as ChannelData on a channel libnice never learnt, which libnice drops; the transport
// selects such a pair again so libnice binds again (channel_binds_granted tells it whether to),
// but each bind is a new transaction of three transmissions: only a TURN client that sees its own
// requests could retransmit them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>

#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/ice_socket_sends.hpp"
#include "platform/webrtc/impl/network_thread.hpp"

typedef struct _NiceAgent NiceAgent;

namespace molvex_platform::webrtc {

// Transmissions of one STUN or TURN request while gathering (RFC 5389's Rc).
inline constexpr unsigned kGatheringRequestTransmissions = 7;
// Allocate refusals a server may give on one socket: the first request always draws a 401, and a
// stale nonce now and then is normal. The next refusal is its last.
inline constexpr int kTurnAllocateRefusalsMax = 4;
// CreatePermission, ChannelBind or Refresh refusals (438, or 401) one server may give in a row on
// one socket, per method: each within kTurnRefusalRunGapMs of the one before (libnice asks again
// at once), so a nonce going stale now and then over a long session is never held against it.
// CreatePermission goes to every peer address at once, so a stale nonce may refuse one request per
// remote candidate together: those are allowed on top.
inline constexpr int kTurnRequestRefusalsMax = 4;
inline constexpr std::uint64_t kTurnRefusalRunGapMs = 2000;

class ServerGathering {
 public:
  explicit ServerGathering(NetworkThread& thread);
  ~ServerGathering();  // network thread; finish()
  ServerGathering(const ServerGathering&) = delete;
  ServerGathering& operator=(const ServerGathering&) = delete;

  // Right before nice_agent_gather_candidates.
  void before_gather(NiceAgent* agent);
  // Right after it, while gathering still runs: watches the component's host sockets for the relays'
  // refusals until finish().
  void after_gather(NiceAgent* agent, unsigned stream, unsigned component, const std::vector<TurnRelay>& relays);
  // Gathering is done: later requests (connectivity checks, keepalives) get libnice's count again.
  // The watch goes on. Safe to call twice.
  void gathering_done();
  // A remote candidate was added: one more peer libnice may ask a permission for.
  void peer_added() { ++peers_; }
  // The agent is going: gathering_done(), and the watch ends. What the kernel drops for a server
  // stays dropped. Safe to call twice.
  void finish();

  bool gathering() const { return gathering_; }
  // Servers given up on some socket so far: for their Allocate (servers_given_up), or for any of
  // CreatePermission, ChannelBind and Refresh (requests_given_up, once per server, method and socket).
  std::size_t servers_given_up() const { return given_up_; }
  std::size_t requests_given_up() const { return requests_given_up_; }
  // ChannelBind successes the watch saw reach libnice so far (it may miss some).
  std::size_t channel_binds_granted() const { return channel_binds_granted_; }

 private:
  struct Watch;
  void look(Watch& watch);
  void on_request(Watch& watch, const TurnRequestsSent& log, const sockaddr_in& to, std::uint8_t method);
  void rest(Watch& watch);
  void arm(Watch& watch);
  void give_up(Watch& watch, std::size_t server);
  void give_up_method(Watch& watch, std::size_t server, std::size_t method);
  bool drop_answers(Watch& watch);

  struct Server {
    ServerEndpoint endpoint;
    sockaddr_in address{};
  };

  NetworkThread& thread_;
  NiceAgent* agent_ = nullptr;  // from before_gather to finish; one reference held
  bool gathering_ = false;
  unsigned libnice_transmissions_ = 0;
  std::vector<Server> servers_;  // the relays' TURN servers
  std::vector<std::unique_ptr<Watch>> watches_;
  // libnice's first requests, sent while it makes its sockets: before they can be watched.
  std::unique_ptr<TurnRequestsSent> early_;
  std::size_t given_up_ = 0;
  std::size_t requests_given_up_ = 0;
  std::size_t peers_ = 0;
  std::size_t channel_binds_granted_ = 0;
};

}  // namespace molvex_platform::webrtc
