#pragma once
// A data channel over the SCTP association (RFC 8831): what host/ and viewer/ see. Every method is
// callable from any thread. Events are read in order: open, then messages, then closed, after which
// every read gives ChannelEnd. Messages are whole (reassembled up to the largest message size).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

namespace molvex_platform::webrtc {

// Channel priorities as the OPEN message carries them (RFC 8832 section 5.1).
inline constexpr std::uint16_t kPriorityBelowNormal = 128;
inline constexpr std::uint16_t kPriorityNormal = 256;
inline constexpr std::uint16_t kPriorityHigh = 512;
inline constexpr std::uint16_t kPriorityExtraHigh = 1024;

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;  // 0 with unordered: fire and forget (PR-SCTP)
  std::optional<std::uint16_t> max_packet_life_time_ms;
  std::string protocol;
  // Both ends send by it: a channel below normal carries bulk data, which goes only once every
  // channel above it has nothing waiting, and keeps just a short queue inside SCTP (a file must
  // not hold back the keys and control messages beside it).
  std::uint16_t priority = kPriorityNormal;
};

struct ChannelOpened {};
struct TextMessage {
  std::string text;
};
struct BinaryMessage {
  std::vector<std::byte> data;
};
struct ChannelClosed {};
struct ChannelEnd {};  // no more events: the channel is gone
using DataChannelEvent = std::variant<ChannelOpened, TextMessage, BinaryMessage, ChannelClosed, ChannelEnd>;

enum class DataChannelState { connecting, open, closing, closed };

// What a received message weighs against every receive cap: its size, but never less than this, so
// that a flood of empty or tiny messages (each still a queue entry) is bounded like a flood of bytes.
inline constexpr std::size_t kMinMessageWeight = 64;
// A message's weight; the open and close events weigh nothing (each comes once per channel).
std::size_t message_weight(const DataChannelEvent& event);

namespace impl {
class ChannelState;
}

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<impl::ChannelState> state);
  ~DataChannel();  // closes the channel: a released channel neither holds messages nor blocks others
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const DataChannelInit& init() const;
  // The SCTP stream, known once the DTLS role is (client even, server odd).
  std::optional<std::uint16_t> stream_id() const;
  DataChannelState state() const;

  // Queues one message. Returns an error text, or none when the message was accepted; acceptance
  // says nothing about delivery. Fails when the channel is not open, the message exceeds the
  // peer's largest message size, or the queue already holds kMaxBufferedBytes.
  std::optional<std::string> send_text(std::string_view text);
  std::optional<std::string> send_binary(std::span<const std::byte> data);
  // Bytes accepted by send_* and not yet handed to SCTP.
  std::size_t buffered_amount() const;
  // True once the association holds nothing unsent or unacknowledged for any of its channels: what
  // was sent before has reached the peer.
  bool fully_acknowledged() const;
  // on_low runs (on the SCTP thread; it must not block) each time buffered_amount() falls from
  // above threshold_bytes to threshold_bytes or below.
  void set_buffered_amount_low(std::size_t threshold_bytes, std::function<void()> on_low);
  // Starts the closing handshake (an outgoing stream reset, after the queued messages).
  void close();

  // The next event, if one is waiting.
  std::optional<DataChannelEvent> try_next_event();
  // Waits at most `wait`; none on timeout.
  std::optional<DataChannelEvent> wait_next_event(std::chrono::milliseconds wait);
  // Completes on the handler's associated executor, always posted there (never inside this call
  // nor inside the delivery of a message). One read at a time.
  template <class Token>
  auto async_next_event(Token&& token) {
    return boost::asio::async_initiate<Token, void(DataChannelEvent)>(
        [this](auto handler) {
          // Taken before the type is erased: the erased executor cannot promise a posted completion.
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          start_async_read(std::move(executor), std::move(handler));
        },
        token);
  }

  static constexpr std::size_t kMaxBufferedBytes = 16 * 1024 * 1024;

 private:
  void start_async_read(boost::asio::any_io_executor executor,
                        boost::asio::any_completion_handler<void(DataChannelEvent)> handler);

  std::shared_ptr<impl::ChannelState> state_;
};

}  // namespace molvex_platform::webrtc
