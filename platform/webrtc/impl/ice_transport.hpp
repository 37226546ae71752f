#pragma once
// ICE on libnice: one stream, one component (rtcp-mux, BUNDLE), trickle both ways, consent freshness.
// Lives on the network thread; only send() may be called from other threads.
//
// What counts as the peer being there: answers to our own consent checks (ice_consent.hpp), sent
// on the selected pair about once a second (through the TURN server when our side of it is a relay),
// and what the layers above opened (peer_authenticated()). Nothing else: anyone can send a datagram
// from the peer's address. When the selected pair stops answering while another pair whose checks
// ICE could have validated answers, we move to that one (libnice stays on a dead pair until its own
// keepalives give up, 50 s later). The state we report follows from that (ice_liveness.hpp).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/webrtc/config.hpp"
#include "platform/webrtc/impl/ice_consent.hpp"
#include "platform/webrtc/impl/ice_liveness.hpp"
#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/server_gathering.hpp"
#include "platform/webrtc/impl/transport.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _GSocket GSocket;

namespace molvex_platform::webrtc {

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
  // Nothing authenticated from the peer for this long turns connected into disconnected. Our
  // consent checks go out a fifth of it apart (at most a second), faster once answers are missing.
  std::uint32_t silence_ms = 5000;
  // Nothing authenticated for this long turns failed for good: the peer no longer consents to our
  // traffic.
  std::uint32_t consent_lost_ms = 30000;
  // libnice's failure before any pair worked is reported once it has lasted this long (ice_liveness.hpp).
  std::uint32_t failure_hold_ms = 10000;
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

  // Network thread: a layer above opened a datagram from the peer (a DTLS record, an SRTP packet),
  // which nobody else could have made: the peer is there.
  void peer_authenticated();

  bool send(Bytes packet) override;  // any thread
  // Network thread. Straight to the selected pair's own socket in few system calls when it has
  // one (not a relay); else one by one through libnice.
  void send_batch(const PacketBatch& packets) override;
  IceState state() const { return state_; }
  std::optional<IcePairInfo> selected_pair() const;
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t last_receive_ms() const { return last_receive_ms_; }
  std::uint64_t last_send_ms() const { return last_send_ms_.load(); }
  std::optional<IceSocketInfo> socket_info() const;  // network thread
  // TURN servers given up while gathering for refusing our allocation too often, and later requests
  // (CreatePermission, ChannelBind, Refresh) given up for their refusals in a row (network thread).
  std::size_t turn_servers_given_up() const { return server_gathering_.servers_given_up(); }
  std::size_t turn_requests_given_up() const { return server_gathering_.requests_given_up(); }

  // Releases TURN allocations and stops the agent; `done` runs on the network thread after at most
  // about `bound_ms` even when the server does not answer.
  void close(std::uint32_t bound_ms, std::function<void()> done);

 private:
  struct Glue;
  // One of libnice's sockets and ours beside it (udp_batch.hpp), which takes the answers to our
  // consent checks and, beside the selected pair's, the DTLS and SRTP its peer sends.
  struct LocalSocket {
    int fd = -1;  // libnice's
    sockaddr_storage address{};
    std::uint32_t priority = 0;  // of its host candidate, whose foundation names it to libnice
    std::string foundation;
    int ours = -1;
    struct _GSource* source = nullptr;
    std::vector<sockaddr_storage> peers;  // those it took data from, the current one last
  };
  // Where our checks go: a local socket and a peer's address.
  struct Path {
    std::size_t local = 0;  // none for a relayed pair, whose checks go through libnice and the relay
    bool relayed = false;
    sockaddr_storage remote{};
    std::uint64_t priority = 0;     // the pair's, as ICE ranks it
    std::uint64_t answered_ms = 0;  // its last authenticated answer
  };
  using Later = void (IceTransport::*)(Bytes);
  bool gate(PacketDirection direction, Bytes packet, Later later);
  void send_later(Bytes packet);
  void on_receive(Bytes packet);
  void receive_now(Bytes packet);
  void stop_watching();
  void set_state(IceState state);
  void report();  // the liveness's state, once it changed
  void check_silence();
  void tune_selected_socket();
  void select_relayed_path();
  void watch_channel_bind();
  void check_channel_bind();
  void find_local_sockets();
  void steer_local(std::size_t local, const sockaddr_storage* peer);
  void close_local_sockets();
  void on_local_datagram(int ours, std::span<const std::uint8_t> datagram, const sockaddr_storage& from);
  void on_answer(std::size_t local, std::span<const std::uint8_t> datagram, const sockaddr_storage& from);
  void on_relayed_answer(std::span<const std::uint8_t> answer);
  std::optional<std::size_t> path_for(std::size_t local, const sockaddr_storage& remote);
  std::optional<std::size_t> relayed_path_for(const sockaddr_storage& remote);
  void send_check(std::size_t path, bool nominate);
  void tick_consent();
  void probe_other_paths();
  bool move_to(std::size_t path);
  std::uint32_t check_interval_ms() const;
  bool send_now(Bytes packet);

  NetworkThread& thread_;
  IceSettings settings_;
  IceCallbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_id_ = 0;
  IceState state_ = IceState::new_;  // as last reported
  IceLiveness liveness_;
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
  PacketBatch gated_;    // what a test's hook let through of a burst
  std::vector<LocalSocket> locals_;
  std::optional<std::size_t> selected_local_;  // the one whose socket of ours takes the data
  std::unique_ptr<ConsentChecks> consent_;
  std::vector<Path> paths_;
  std::optional<std::size_t> selected_path_;
  std::uint32_t relay_priority_ = 0;  // of the selected pair's relay candidate, for its checks
  std::uint64_t next_check_ms_ = 0;
  std::uint64_t next_probe_ms_ = 0;
  std::size_t probe_cursor_ = 0;
  Timer consent_timer_;
  std::uint64_t last_receive_ms_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> last_send_ms_{0};
  std::shared_ptr<Glue> glue_;  // what libnice's callbacks and delayed packets hold
  ServerGathering server_gathering_{thread_};  // from gathering on
  // A relayed selected pair's channel: libnice binds one when it selects the pair, with three
  // transmissions; if none was answered the server may have bound it all the same, and sends the
  // peer's data on a channel libnice does not know. Selecting the pair again has libnice bind again.
  struct ChannelBindWatch {
    std::string local;          // the relay candidate's foundation
    sockaddr_storage remote{};  // the peer's address
    std::size_t granted = 0;    // ChannelBind successes seen when it was selected
    int rounds = 0;             // selections of ours so far
  };
  std::optional<ChannelBindWatch> channel_bind_;
  Timer channel_bind_timer_;
};

}  // namespace molvex_platform::webrtc
