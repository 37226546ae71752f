/*
 * A DataChannel is a thin handle that forwards every call to a shared impl::ChannelState, which
 * holds the channel's state, queues and events. The handle only turns outgoing text and bytes into
 * payloads tagged with a PPID, and message_weight sizes received events against the receive caps.
 */
#include "platform/webrtc/sctp/data_channel.hpp"

#include <algorithm>

#include "platform/webrtc/sctp/dcep.hpp"
#include "platform/webrtc/sctp/impl/channel_state.hpp"

namespace molvex_platform::webrtc {

// Only text and binary messages weigh anything: a 10-byte text weighs 64 and a 100-byte one weighs
// 100.
std::size_t message_weight(const DataChannelEvent& event) {
  std::size_t size = 0;
  if (auto* text = std::get_if<TextMessage>(&event)) size = text->text.size();
  else if (auto* binary = std::get_if<BinaryMessage>(&event)) size = binary->data.size();
  else return 0;
  return std::max(size, kMinMessageWeight);
}

DataChannel::DataChannel(std::shared_ptr<impl::ChannelState> state) : state_(std::move(state)) {}

// Closes before abandoning the state, so a released handle starts the closing handshake as the
// header promises.
DataChannel::~DataChannel() {
  state_->close_from_handle();
  state_->abandon();
}

const std::string& DataChannel::label() const { return state_->label(); }
const DataChannelInit& DataChannel::init() const { return state_->init(); }
std::optional<std::uint16_t> DataChannel::stream_id() const { return state_->stream_id(); }
DataChannelState DataChannel::state() const { return state_->state(); }

std::optional<std::string> DataChannel::send_text(std::string_view text) {
  // An empty text goes out under the empty-string PPID with one placeholder byte, while the count
  // passed on is 0, the message's real length.
  if (text.empty()) return state_->send(kPpidStringEmpty, {std::byte{0}}, 0);
  std::vector<std::byte> payload(text.size());
  // Each char is copied bit for bit into a std::byte; the text is not checked for UTF-8 here.
  for (std::size_t i = 0; i < text.size(); ++i) payload[i] = std::byte(static_cast<unsigned char>(text[i]));
  return state_->send(kPpidString, std::move(payload), text.size());
}

std::optional<std::string> DataChannel::send_binary(std::span<const std::byte> data) {
  if (data.empty()) return state_->send(kPpidBinaryEmpty, {std::byte{0}}, 0);
  return state_->send(kPpidBinary, std::vector<std::byte>(data.begin(), data.end()), data.size());
}

std::size_t DataChannel::buffered_amount() const { return state_->buffered_amount(); }
bool DataChannel::fully_acknowledged() const { return state_->association_fully_acknowledged(); }

void DataChannel::set_buffered_amount_low(std::size_t threshold_bytes, std::function<void()> on_low) {
  state_->set_buffered_amount_low(threshold_bytes, std::move(on_low));
}

void DataChannel::close() { state_->close_from_handle(); }

std::optional<DataChannelEvent> DataChannel::try_next_event() { return state_->try_pop(); }

std::optional<DataChannelEvent> DataChannel::wait_next_event(std::chrono::milliseconds wait) {
  return state_->wait_pop(wait);
}

void DataChannel::start_async_read(boost::asio::any_io_executor executor,
                                   boost::asio::any_completion_handler<void(DataChannelEvent)> handler) {
  state_->start_async_read(std::move(executor), std::move(handler));
}

}  // namespace molvex_platform::webrtc
