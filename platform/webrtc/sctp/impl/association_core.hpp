#pragma once
// The association's state, touched only on the SCTP thread; the public object and the channels
// reach it by posting. Split by concern: association_core.cpp (socket, start, close),
// association_send.cpp (what goes to SCTP when: priorities and the bulk window) and
// association_receive.cpp (reading, notifications, DCEP).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/webrtc/sctp/dcep.hpp"
#include "platform/webrtc/sctp/packet_batch.hpp"
#include "platform/webrtc/sctp/impl/bulk_window.hpp"
#include "platform/webrtc/sctp/impl/channel_state.hpp"
#include "platform/webrtc/sctp/impl/usrsctp_runtime.hpp"
#include "platform/webrtc/sctp/sctp_association.hpp"

namespace molvex_platform::webrtc::impl {

class AssociationCore final : public SctpEndpoint,
                              public ChannelOwner,
                              public std::enable_shared_from_this<AssociationCore> {
 public:
  AssociationCore(SctpConfig config, SctpCallbacks callbacks);
  ~AssociationCore() override;

  // Any thread.
  CreateChannelResult create_channel(std::string label, DataChannelInit init);
  void set_remote(std::uint16_t remote_port, std::size_t remote_max_message_size);
  void start(SctpSide side);
  void receive(std::span<const std::uint8_t> packet);
  void close_and_wait();
  // Tests only: one message as it stands, on any stream with any PPID, ordered and reliable.
  void inject(std::uint16_t stream_id, std::uint32_t ppid, std::vector<std::byte> payload);

  // ChannelOwner: any thread, post only.
  void request_flush() override;
  void request_close(std::uint16_t stream_id) override;
  void request_reading() override;
  bool fully_acknowledged() const override { return !unacknowledged_.load(); }

  // SctpEndpoint: SCTP thread.
  void on_output(const void* data, std::size_t length) override;
  void on_upcall() override;
  void on_tick() override;

 private:
  struct Partial {
    std::uint32_t tsn = 0;  // of the message's first chunk
    std::uint32_t ppid = 0;
    std::vector<std::byte> bytes;
    bool oversized = false;
  };

  void post(std::function<void(AssociationCore&)> fn);
  void take_inbox();  // SCTP thread: the records receive() queued
  std::size_t send_limit() const;

  // association_core.cpp
  void add_local_channel(std::shared_ptr<ChannelState> channel);
  bool assign_stream_id(const std::shared_ptr<ChannelState>& channel);
  void open_socket();
  void send_open(ChannelState& channel);
  void begin_close(std::uint16_t stream_id);
  void send_resets();
  void finish_channel(std::uint16_t stream_id);
  void end_association(const std::string& reason);
  void close_now();
  void refresh_unacknowledged();
  void note_peer_packet(std::span<const std::uint8_t> packet);
  void note_our_packet(std::span<const std::uint8_t> packet);

  // association_send.cpp
  void flush();
  // Hands the waiting messages of one class to SCTP, channel after channel, one message each per
  // round; bulk only while SCTP holds less than the bulk window.
  void serve(bool bulk);
  int send_one(std::uint16_t stream_id, const ChannelState& channel, const OutgoingMessage& message);
  // Bytes SCTP holds, unsent or unacknowledged, on every stream; none when it cannot say.
  std::optional<std::uint64_t> sctp_held() const;
  // A reading for the bulk window: after SACKs came in, and each tick while bulk data waits.
  void sample_bulk_window();
  // SCTP's scheduler serves streams by the channels' priorities too: a key queued inside SCTP
  // goes before the bulk data queued there.
  void set_stream_priority(std::uint16_t stream_id, std::uint16_t priority);
  // association_receive.cpp
  void process_socket();
  void read_pending();
  bool reader_backlogged() const;
  void on_fragment(std::uint16_t stream_id, std::uint32_t ppid, std::uint32_t tsn, std::span<const std::byte> data,
                   bool end);
  void on_message(std::uint16_t stream_id, std::uint32_t ppid, std::vector<std::byte> data);
  void on_dcep(std::uint16_t stream_id, std::span<const std::byte> data);
  void on_remote_open(std::uint16_t stream_id, const DcepOpen& open);
  void on_notification(std::span<const std::byte> data);
  void on_stream_reset(std::uint16_t flags, std::span<const std::uint16_t> streams);

  // The callbacks, or null once the association ended. Each call works on a copy of the pointer,
  // so a callback that closes the association does not destroy itself while it runs.
  std::shared_ptr<const SctpCallbacks> callbacks() const;

  const SctpConfig config_;
  // The peer's values: from config_, or later from set_remote(). Read on any thread.
  std::atomic<std::uint16_t> remote_port_;
  std::atomic<std::size_t> remote_max_message_size_;
  std::shared_ptr<const SctpCallbacks> callbacks_;
  const std::shared_ptr<UsrsctpRuntime> runtime_;
  // Set when close() gave up waiting: whatever the SCTP thread still does calls nobody.
  std::atomic<bool> silenced_{false};
  // Whether user data is still queued in usrsctp or unacknowledged by the peer, as of the last send
  // or received packet: a session's last words must reach the peer before an ABORT drops them.
  std::atomic<bool> unacknowledged_{false};

  // Records from DTLS waiting for the SCTP thread, in order (any thread, under inbox_mutex_).
  std::mutex inbox_mutex_;
  PacketBatch inbox_;
  bool inbox_posted_ = false;  // a take_inbox() is on its way
  PacketBatch inbox_taken_;    // SCTP thread: the burst being fed to usrsctp

  // SCTP thread only from here on.
  std::uintptr_t id_ = 0;
  struct socket* socket_ = nullptr;
  bool started_ = false;
  bool established_ = false;
  bool ended_ = false;
  bool process_posted_ = false;
  bool reading_paused_ = false;
  SctpSide side_ = SctpSide::dtls_client;
  std::uint32_t next_stream_id_ = 0;
  std::uint16_t last_served_[2] = {0, 0};  // per class (normal and above, bulk): the stream sent from last
  BulkWindow bulk_window_;
  std::uint64_t handed_bytes_ = 0;  // payload bytes of every message handed to SCTP
  bool bulk_waiting_ = false;       // a bulk message waits for the window to open
  std::size_t applied_cwnd_cap_ = 0;  // the congestion window's ceiling last given to SCTP (0: none)
  BulkWindow::Clock::time_point last_bulk_at_{};  // when a bulk message last went to SCTP
  std::vector<std::shared_ptr<ChannelState>> unassigned_;  // created before the side was known
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
  // What every channel, ours and the peer's, holds for its reader: the peer picks how many it opens.
  const std::shared_ptr<ReceiveBudget> receive_budget_ = std::make_shared<ReceiveBudget>();
  std::set<std::uint16_t> resets_wanted_;  // channels whose queue drained and must reset
  std::set<std::uint16_t> closing_;        // waiting for their queue to drain
  std::map<std::uint16_t, Partial> partial_;
  std::vector<std::byte> notification_;
  std::vector<std::byte> read_buffer_;
  // Packets that came before start(): the peer's INIT can overtake our own start when DTLS hands
  // up its first record in the same turn that reports it connected. A few are kept, not more.
  std::vector<std::vector<std::uint8_t>> early_packets_;
  static constexpr std::size_t kMaxEarlyPackets = 8;
  // The window update (association_core.cpp): once we advertised a window too small for the peer to
  // send into, the SACK that reopens it is all that lets the peer go on, and a peer that sends no
  // window probes waits for it forever when it is lost. Until the peer sends DATA again it is
  // repeated, by handing usrsctp the peer's last DATA packet once more: a duplicate is answered at
  // once with a SACK that carries the window as it is now.
  std::vector<std::uint8_t> last_data_packet_;  // the peer's, DATA chunks only
  bool window_was_closed_ = false;  // our last SACK left the peer no room
  bool peer_may_wait_ = false;      // we reopened the window and the peer has not sent since
  std::chrono::steady_clock::time_point update_due_{};
  std::uint32_t update_repeats_ = 0;
};

}  // namespace molvex_platform::webrtc::impl
