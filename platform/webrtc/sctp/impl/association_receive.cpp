#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "core/base/log.hpp"
#include "platform/webrtc/sctp/impl/association_core.hpp"

namespace molvex_platform::webrtc::impl {
namespace {

constexpr std::string_view kAssociationReceiveLog = "webrtc::sctp";

}  // namespace

void AssociationCore::process_socket() {
  if (!socket_) return;
  int events = usrsctp_get_events(socket_);
  if (events & SCTP_EVENT_READ) read_pending();
  if (socket_ && (events & SCTP_EVENT_WRITE)) flush();
}

// A reader that stops reading stops us reading the socket: usrsctp's receive buffer then fills and
// the window it advertises closes, so the peer holds back instead of us buffering without bound.
// One socket carries every stream, so a stalled channel holds back the others too, and so do all
// channels together once they hold the association's budget, however many the peer opened.
bool AssociationCore::reader_backlogged() const {
  if (receive_budget_->exhausted()) return true;
  for (const auto& [id, channel] : channels_)
    if (channel->over_receive_limit()) return true;
  return false;
}

void AssociationCore::read_pending() {
  while (socket_) {
    if (reader_backlogged()) {
      reading_paused_ = true;
      return;
    }
    reading_paused_ = false;
    struct sctp_rcvinfo info {};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    struct sockaddr_conn from {};
    socklen_t from_length = sizeof from;
    ssize_t n = usrsctp_recvv(socket_, read_buffer_.data(), read_buffer_.size(),
                              reinterpret_cast<struct sockaddr*>(&from), &from_length, &info, &info_length,
                              &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;
      end_association(fmt::format("recv: {}", std::strerror(errno)));
      return;
    }
    if (n == 0) {
      end_association("shut down by peer");
      return;
    }
    std::span<const std::byte> data(read_buffer_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), data.begin(), data.end());
      if (flags & MSG_EOR) {
        auto whole = std::move(notification_);
        notification_.clear();
        on_notification(whole);
      }
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    on_fragment(info.rcv_sid, ntohl(info.rcv_ppid), info.rcv_tsn, data, (flags & MSG_EOR) != 0);
  }
}

// usrsctp hands a large message over in pieces (partial delivery); the pieces of one stream are
// joined here, and a message past our largest size is dropped whole rather than cut. Every piece
// carries the TSN of its message's first chunk: a piece with another TSN means the message before
// was abandoned halfway (PR-SCTP), and usrsctp does not always say so with a notification.
void AssociationCore::on_fragment(std::uint16_t stream_id, std::uint32_t ppid, std::uint32_t tsn,
                                  std::span<const std::byte> data, bool end) {
  if (end && !partial_.count(stream_id)) {
    // The common case: the whole message in one piece.
    if (data.size() > config_.local_max_message_size) {
      molvex_core::log::warn(kAssociationReceiveLog, "[webrtc] 丢弃超过 {} 字节的数据通道消息（流 {}）", config_.local_max_message_size,
                             stream_id);
      return;
    }
    on_message(stream_id, ppid, std::vector<std::byte>(data.begin(), data.end()));
    return;
  }
  auto [found, fresh] = partial_.try_emplace(stream_id);
  Partial& partial = found->second;
  if (!fresh && partial.tsn != tsn) {
    molvex_core::log::debug(kAssociationReceiveLog, "[webrtc] 流 {} 上被放弃的半条消息已丢弃", stream_id);
    partial = Partial{};
  }
  partial.tsn = tsn;
  partial.ppid = ppid;
  if (!partial.oversized && partial.bytes.size() + data.size() > config_.local_max_message_size) {
    partial.oversized = true;
    partial.bytes = {};
  }
  if (!partial.oversized) partial.bytes.insert(partial.bytes.end(), data.begin(), data.end());
  if (!end) return;
  Partial whole = std::move(partial);
  partial_.erase(stream_id);
  if (whole.oversized) {
    molvex_core::log::warn(kAssociationReceiveLog, "[webrtc] 丢弃超过 {} 字节的数据通道消息（流 {}）", config_.local_max_message_size,
                           stream_id);
    return;
  }
  on_message(stream_id, whole.ppid, std::move(whole.bytes));
}

void AssociationCore::on_message(std::uint16_t stream_id, std::uint32_t ppid, std::vector<std::byte> data) {
  if (ppid == kPpidDcep) {
    on_dcep(stream_id, data);
    return;
  }
  auto found = channels_.find(stream_id);
  if (found == channels_.end()) {
    molvex_core::log::debug(kAssociationReceiveLog, "[webrtc] 未知流 {} 上的消息被丢弃", stream_id);
    return;
  }
  ChannelState& channel = *found->second;
  // Any message from the peer on the stream means it saw our OPEN (RFC 8832 section 6).
  channel.set_ack_pending(false);
  switch (ppid) {
    case kPpidString:
    {
      std::string text(data.size(), '\0');
      if (!data.empty()) std::memcpy(text.data(), data.data(), data.size());
      channel.deliver(TextMessage{std::move(text)});
      break;
    }
    case kPpidStringEmpty:
      channel.deliver(TextMessage{});
      break;
    case kPpidBinary:
      channel.deliver(BinaryMessage{std::move(data)});
      break;
    case kPpidBinaryEmpty:
      channel.deliver(BinaryMessage{});
      break;
    default:
      molvex_core::log::debug(kAssociationReceiveLog, "[webrtc] 流 {} 上未知 PPID {} 的消息被丢弃", stream_id, ppid);
  }
}

void AssociationCore::on_dcep(std::uint16_t stream_id, std::span<const std::byte> data) {
  auto message = parse_dcep(data);
  if (!message) {
    molvex_core::log::debug(kAssociationReceiveLog, "[webrtc] 流 {} 上的 DCEP 消息格式错误，已丢弃", stream_id);
    return;
  }
  if (auto* open = std::get_if<DcepOpen>(&*message)) {
    on_remote_open(stream_id, *open);
    return;
  }
  auto found = channels_.find(stream_id);
  if (found != channels_.end()) found->second->set_ack_pending(false);
}

void AssociationCore::on_remote_open(std::uint16_t stream_id, const DcepOpen& open) {
  if (channels_.count(stream_id)) {
    // The stream is taken (by one of ours or an earlier OPEN): answering would hand one stream to
    // two channels. The existing channel keeps it.
    molvex_core::log::warn(kAssociationReceiveLog, "[webrtc] 拒绝流 {} 上重复的 DCEP OPEN（{}）", stream_id, open.label);
    return;
  }
  auto state = std::make_shared<ChannelState>(open.label, init_from_dcep(open), weak_from_this(), receive_budget_);
  state->set_stream_id(stream_id);
  state->set_peer_max_message_size(send_limit());
  channels_[stream_id] = state;
  set_stream_priority(stream_id, open.priority);
  state->push_control({kPpidDcep, write_dcep(DcepAckMessage{}), 0});
  state->mark_open();
  flush();
  auto channel = std::make_shared<DataChannel>(state);
  if (auto c = callbacks(); c && c->on_data_channel) c->on_data_channel(std::move(channel));
}

void AssociationCore::on_notification(std::span<const std::byte> data) {
  if (data.size() < sizeof(std::uint16_t)) return;
  // usrsctp builds these structures itself in our own memory; copying them out (not casting the
  // buffer) keeps alignment right.
  std::uint16_t type = 0;
  std::memcpy(&type, data.data(), sizeof type);
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      struct sctp_assoc_change change {};
      if (data.size() < sizeof change) return;
      std::memcpy(&change, data.data(), sizeof change);
      if (change.sac_state == SCTP_COMM_UP && !established_) {
        established_ = true;
        for (auto& [id, channel] : channels_)
          if (channel->state() == DataChannelState::connecting) send_open(*channel);
        if (auto c = callbacks(); c && c->on_connected) c->on_connected();
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                 change.sac_state == SCTP_CANT_STR_ASSOC) {
        end_association(change.sac_state == SCTP_COMM_LOST ? "association lost" : "association ended");
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      struct sctp_stream_reset_event reset {};
      if (data.size() < sizeof reset) return;
      std::memcpy(&reset, data.data(), sizeof reset);
      std::size_t length = std::min<std::size_t>(reset.strreset_length, data.size());
      std::size_t count = length > sizeof reset ? (length - sizeof reset) / sizeof(std::uint16_t) : 0;
      std::vector<std::uint16_t> streams(count);
      if (count) std::memcpy(streams.data(), data.data() + sizeof reset, count * sizeof(std::uint16_t));
      on_stream_reset(reset.strreset_flags, streams);
      send_resets();
      return;
    }
    case SCTP_SENDER_DRY_EVENT:
      flush();
      return;
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // A partly delivered message was abandoned (PR-SCTP gave up on its rest): its pieces must
      // not be glued to the front of the stream's next message.
      struct sctp_pdapi_event aborted {};
      if (data.size() < sizeof aborted) return;
      std::memcpy(&aborted, data.data(), sizeof aborted);
      if (aborted.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED && aborted.pdapi_stream <= 0xffff)
        partial_.erase(static_cast<std::uint16_t>(aborted.pdapi_stream));
      return;
    }
    default:
      return;
  }
}

void AssociationCore::on_stream_reset(std::uint16_t flags, std::span<const std::uint16_t> streams) {
  for (std::uint16_t id : streams) {
    if (!channels_.count(id)) continue;
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The peer closed: answer with our own outgoing reset, then the channel is done.
      resets_wanted_.insert(id);
      finish_channel(id);
    } else if (flags & (SCTP_STREAM_RESET_OUTGOING_SSN | SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      finish_channel(id);  // our close went through, or the peer refused it: either way it is over
    }
  }
}

}  // namespace molvex_platform::webrtc::impl
