#pragma once
// The association's state, touched only on the SCTP thread; the public object and the channels
// reach it by posting. Split by concern: association_core.cpp (socket, start, close, sending) and
// association_receive.cpp (reading, notifications, DCEP).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/webrtc/sctp/dcep.hpp"
#include "platform/webrtc/sctp/packet_batch.hpp"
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
  void flush();
  int send_one(std::uint16_t stream_id, const ChannelState& channel, const OutgoingMessage& message);
  void begin_close(std::uint16_t stream_id);
  void send_resets();
  void finish_channel(std::uint16_t stream_id);
  void end_association(const std::string& reason);
  void close_now();
  void refresh_unacknowledged();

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
  std::uint16_t last_served_ = 0;  // the stream flush() sent from last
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
};

}  // namespace molvex_platform::webrtc::impl
