#pragma once
// ICE on libnice: one stream, one component (rtcp-mux, BUNDLE), trickle both ways, consent freshness.
// Lives on the network thread; only send() may be called from other threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/webrtc/config.hpp"
#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/server_gathering.hpp"
#include "platform/webrtc/impl/transport.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _GSocket GSocket;

namespace molvex_platform::webrtc {

enum class IceState { new_, checking, connected, completed, disconnected, failed, closed };
std::string_view ice_state_name(IceState state);  // "new", "checking", ...
inline bool ice_usable(IceState s) { return s == IceState::connected || s == IceState::completed; }

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct IceSettings {
  bool controlling = false;
  ResolvedServers servers;
  std::vector<std::string> local_addresses;
  bool force_relay = false;
  PacketHook hook;
  // No datagram from the peer for this long turns connected into disconnected. Its STUN (consent
  // checks, keepalives, answers) counts as well, though libnice answers it and hands none of it up.
  std::uint32_t silence_ms = 5000;
  // Disconnected this long turns failed for good: the peer no longer consents to our traffic. The
  // peer's own consent checks and keepalive answers count as packets here.
  std::uint32_t consent_lost_ms = 30000;
};

struct IceCallbacks {
  std::function<void(std::string candidate)> on_candidate;  // "candidate:..." without "a="
  std::function<void()> on_gathering_done;
  std::function<void(IceState)> on_state;
};

// What the statistics need about the selected pair.
struct IceCandidateInfo {
  std::string foundation;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
  std::uint32_t priority = 0;
};
struct IcePairInfo {
  IceCandidateInfo local;
  IceCandidateInfo remote;
};

// The selected pair's own UDP socket (none for a relayed pair).
struct IceSocketInfo {
  int receive_buffer_bytes = 0;
  std::uint64_t receive_drops = 0;  // datagrams the kernel dropped with the buffer full
};

enum class RemoteCandidateResult { added, ignored, invalid };

class IceTransport final : public Transport {
 public:
  IceTransport(NetworkThread& thread, IceSettings settings, IceCallbacks callbacks);
  ~IceTransport() override;  // network thread; frees the agent at once (close() first for TURN)

  // Creates the agent and its stream (local credentials exist from here on). False (with a WARN
  // line) when libnice refuses.
  bool prepare();
  // Offerer controlling, answerer controlled; before gather().
  void set_controlling(bool controlling);
  // Starts gathering; candidates follow through on_candidate.
  bool gather();
  // prepare() then gather().
  bool start() { return prepare() && gather(); }
  IceCredentials local_credentials() const;
  bool set_remote_credentials(const IceCredentials& remote);
  // "candidate:..." (with or without "a="). TCP candidates are ignored; "<uuid>.local" names are
  // dropped with a DEBUG line (peer-reflexive discovery still connects).
  RemoteCandidateResult add_remote_candidate(std::string_view line);
  void remote_gathering_done();

  bool send(Bytes packet) override;  // any thread
  // Network thread. Straight to the selected pair's own socket in few system calls when it has
  // one (not a relay) and no test hook watches the packets; else one by one through libnice.
  void send_batch(const PacketBatch& packets) override;
  IceState state() const { return state_; }
  std::optional<IcePairInfo> selected_pair() const;
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t last_receive_ms() const { return last_receive_ms_; }
  std::uint64_t last_send_ms() const { return last_send_ms_.load(); }
  std::optional<IceSocketInfo> socket_info() const;  // network thread
  // TURN servers given up while gathering for refusing our allocation too often (network thread).
  std::size_t turn_servers_given_up() const { return server_gathering_.servers_given_up(); }

  // Releases TURN allocations and stops the agent; `done` runs on the network thread after at most
  // about `bound_ms` even when the server does not answer.
  void close(std::uint32_t bound_ms, std::function<void()> done);

 private:
  struct Glue;
  void on_receive(Bytes packet);
  void set_state(IceState state);
  void check_silence();
  void tune_selected_socket();
  void open_data_socket(int ice_fd, const sockaddr_storage& peer);
  void steer_data_socket(const sockaddr_storage& peer);
  bool steered_from(const sockaddr_storage& from) const;
  void close_data_socket();
  bool send_now(Bytes packet);
  void heard_from_peer();
  void watch_peer_stun();
  void stop_stun_watch();
  bool is_peer_address(const sockaddr_storage& from) const;

  NetworkThread& thread_;
  IceSettings settings_;
  IceCallbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_id_ = 0;
  IceState state_ = IceState::new_;
  bool silent_ = false;
  bool consent_lost_ = false;
  Timer silence_timer_;
  GSocket* socket_ = nullptr;  // the selected pair's socket, its buffers widened; one reference held
  // Where the selected pair sends from and to, when it sends from a socket of its own (network
  // thread). The same datagrams libnice would send, on the same socket to the same address.
  struct DirectRoute {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t to_length = 0;
  };
  std::optional<DirectRoute> direct_;
  bool segment_ = true;  // runs of equal datagrams go as one segmented message, until the kernel refuses
  // Our socket beside the selected pair's, which takes the DTLS and SRTP datagrams its peer sends
  // (udp_batch.hpp); -1 while libnice receives everything. Its reader and buffers live in the glue.
  int data_fd_ = -1;
  int data_beside_fd_ = -1;  // the libnice socket it shares the port with
  std::vector<sockaddr_storage> data_peers_;  // the peers it was steered for, the current one last
  struct _GSource* data_source_ = nullptr;
  struct _GSource* stun_watch_ = nullptr;  // one look at libnice's socket, then a rest
  Timer stun_watch_timer_;
  std::uint64_t last_receive_ms_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> last_send_ms_{0};
  std::shared_ptr<Glue> glue_;  // what libnice's callbacks and delayed packets hold
  ServerGathering server_gathering_{thread_};  // while gathering runs
};

}  // namespace molvex_platform::webrtc
