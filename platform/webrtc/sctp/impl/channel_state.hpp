#pragma once
// The state one data channel shares between its handle (any thread) and the association (the SCTP
// thread). One mutex guards it; callbacks and completions run after it is released.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/sctp/data_channel.hpp"

namespace molvex_platform::webrtc::impl {

// What a channel asks of its association; every call only posts to the SCTP thread.
class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual void request_flush() = 0;
  virtual void request_close(std::uint16_t stream_id) = 0;
  virtual void request_reading() = 0;  // a reader drained its queue below the limit
  virtual bool fully_acknowledged() const = 0;  // any thread
};

// Bytes of received messages that all channels of one association hold for their readers together.
// A peer may open a thousand streams: each channel's own limit alone would multiply with them.
class ReceiveBudget {
 public:
  // Above what our own three channels can hold at once (each its limit plus one message).
  static constexpr std::size_t kBytes = 4 * 1024 * 1024;

  bool exhausted() const { return bytes_.load() >= kBytes; }
  std::size_t bytes() const { return bytes_.load(); }
  void add(std::size_t n) { bytes_.fetch_add(n); }
  // True when this took the total from the limit back below it: the association may read again.
  bool remove(std::size_t n) {
    const std::size_t before = bytes_.fetch_sub(n);
    return before >= kBytes && before - n < kBytes;
  }

 private:
  std::atomic<std::size_t> bytes_{0};
};

struct OutgoingMessage {
  std::uint32_t ppid = 0;
  std::vector<std::byte> payload;  // what goes on the wire (one byte for the empty forms)
  std::size_t counted_bytes = 0;   // what buffered_amount() counts (0 for the empty forms)
};

class ChannelState {
 public:
  // Bytes of received messages a channel holds for its reader before the association stops reading
  // the SCTP socket, so the receive window closes and the peer holds back.
  static constexpr std::size_t kReceiveQueueBytes = 1024 * 1024;

  // `budget`: the association's, shared by its channels; none leaves only the channel's own limit.
  ChannelState(std::string label, DataChannelInit init, std::weak_ptr<ChannelOwner> owner,
               std::shared_ptr<ReceiveBudget> budget = {});
  ~ChannelState();

  const std::string& label() const { return label_; }
  const DataChannelInit& init() const { return init_; }
  std::optional<std::uint16_t> stream_id() const;
  DataChannelState state() const;

  // Handle side.
  std::optional<std::string> send(std::uint32_t ppid, std::vector<std::byte> payload, std::size_t counted_bytes);
  std::size_t buffered_amount() const;
  bool association_fully_acknowledged() const;
  void set_buffered_amount_low(std::size_t threshold, std::function<void()> on_low);
  void close_from_handle();
  void abandon();
  std::optional<DataChannelEvent> try_pop();
  std::optional<DataChannelEvent> wait_pop(std::chrono::milliseconds wait);
  void start_async_read(boost::asio::any_io_executor executor,
                        boost::asio::any_completion_handler<void(DataChannelEvent)> handler);

  // SCTP thread side.
  void set_stream_id(std::uint16_t id);
  void set_peer_max_message_size(std::size_t bytes);
  void mark_open();
  void mark_closing();
  // Pushes Closed once and fails every later send. The outgoing queue is dropped.
  void mark_closed();
  void deliver(DataChannelEvent event);  // a message; dropped when the handle is gone
  bool over_receive_limit() const;
  void push_control(OutgoingMessage message);  // DCEP, ahead of nothing: the queue is empty then
  OutgoingMessage* front_outgoing();     // SCTP thread only: the queue's owner pops it
  void pop_outgoing();
  bool outgoing_empty() const;
  bool ack_pending() const;
  void set_ack_pending(bool pending);

 private:
  void push_locked(DataChannelEvent event, std::size_t bytes);
  std::optional<DataChannelEvent> pop_locked();
  bool take_resume_locked();
  void complete_reader(std::unique_lock<std::mutex>& lock);

  const std::string label_;
  const DataChannelInit init_;
  const std::weak_ptr<ChannelOwner> owner_;
  const std::shared_ptr<ReceiveBudget> budget_;

  mutable std::mutex mutex_;
  std::condition_variable event_ready_;
  std::optional<std::uint16_t> stream_id_;
  DataChannelState state_ = DataChannelState::connecting;
  std::size_t peer_max_message_size_ = 65536;
  bool ack_pending_ = false;  // we opened it and no ACK yet: send ordered (RFC 8832 section 6)
  bool abandoned_ = false;
  bool closed_pushed_ = false;
  std::deque<DataChannelEvent> events_;
  std::size_t queued_bytes_ = 0;
  bool reader_blocked_owner_ = false;
  bool budget_freed_ = false;  // a pop took the association's budget back below its limit
  std::optional<boost::asio::any_completion_handler<void(DataChannelEvent)>> reader_;
  boost::asio::any_io_executor reader_executor_;  // where reader_ completes
  std::deque<OutgoingMessage> outgoing_;
  std::size_t buffered_ = 0;
  std::size_t low_threshold_ = 0;
  std::function<void()> on_low_;
};

}  // namespace molvex_platform::webrtc::impl
