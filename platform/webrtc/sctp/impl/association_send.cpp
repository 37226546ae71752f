// What goes to SCTP, and when. Channels of normal priority and above (control, input) go first,
// taking turns message by message; bulk channels (below normal: files) go after them, and only
// while SCTP holds less than the bulk window. So a key waits for no more bulk data than the path
// carries in a round trip and a short queue, instead of behind the whole send buffer, and one
// large message refused for want of room never holds back the small ones of other channels.
#include <usrsctp.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/log.hpp"
#include "platform/webrtc/sctp/impl/association_core.hpp"

namespace molvex_platform::webrtc::impl {
namespace {

constexpr std::string_view kAssociationSendLog = "webrtc::sctp";

// Not in usrsctp's public header: the bytes an association holds in its send buffer (queued,
// in flight, unacknowledged) and in its receive queues.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSockstat {
  sctp_assoc_t ss_assoc_id;
  std::uint32_t ss_total_sndbuf;
  std::uint32_t ss_total_recv_buf;
};

bool is_bulk(const ChannelState& channel) { return channel.init().priority < kPriorityNormal; }

constexpr auto kBulkLingers = std::chrono::seconds(1);

}  // namespace

void AssociationCore::flush() {
  if (!socket_ || !established_) return;
  serve(false);
  serve(true);
  // Streams whose queue has drained may now be reset.
  for (auto it = closing_.begin(); it != closing_.end();) {
    auto found = channels_.find(*it);
    if (found == channels_.end()) {
      it = closing_.erase(it);
    } else if (found->second->outgoing_empty()) {
      resets_wanted_.insert(*it);
      it = closing_.erase(it);
    } else {
      ++it;
    }
  }
  send_resets();
  refresh_unacknowledged();
}

void AssociationCore::serve(bool bulk) {
  if (bulk) bulk_waiting_ = false;
  // Should SCTP not say what it holds, bulk data goes ungated rather than not at all.
  std::uint64_t held = bulk ? sctp_held().value_or(0) : 0;
  // Channels whose next message found no room in the send buffer this time: the write upcall
  // brings us back. The others go on (a large file message must not hold back a key).
  std::vector<std::uint16_t> refused;
  std::uint16_t& last_served = last_served_[bulk ? 1 : 0];
  bool progress = true;
  while (progress && !channels_.empty()) {
    progress = false;
    auto next = channels_.upper_bound(last_served);
    for (std::size_t n = 0; n < channels_.size(); ++n) {
      if (next == channels_.end()) next = channels_.begin();
      auto& [id, channel] = *next++;
      if (is_bulk(*channel) != bulk) continue;
      if (std::find(refused.begin(), refused.end(), id) != refused.end()) continue;
      OutgoingMessage* message = channel->front_outgoing();
      if (!message) continue;
      if (bulk && held >= bulk_window_.window()) {
        bulk_waiting_ = true;
        return;
      }
      int error = send_one(id, *channel, *message);
      if (error == EWOULDBLOCK || error == EAGAIN) {
        unacknowledged_ = true;
        refused.push_back(id);
        continue;
      }
      if (error != 0)
        molvex_core::log::warn(kAssociationSendLog, "[webrtc] 数据通道 {} 发送失败：{}", channel->label(), std::strerror(error));
      else
        handed_bytes_ += message->payload.size();
      if (bulk) last_bulk_at_ = BulkWindow::Clock::now();
      held += message->payload.size();
      last_served = id;
      channel->pop_outgoing();
      progress = true;
    }
  }
}

int AssociationCore::send_one(std::uint16_t stream_id, const ChannelState& channel, const OutgoingMessage& message) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream_id;
  spa.sendv_sndinfo.snd_ppid = htonl(message.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  bool control = message.ppid == kPpidDcep;
  const auto& init = channel.init();
  if (!control && !init.ordered && !channel.ack_pending()) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  if (!control && init.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *init.max_retransmits;
  } else if (!control && init.max_packet_life_time_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *init.max_packet_life_time_ms;
  }
  ssize_t sent = usrsctp_sendv(socket_, message.payload.data(), message.payload.size(), nullptr, 0, &spa,
                               sizeof spa, SCTP_SENDV_SPA, 0);
  return sent < 0 ? errno : 0;
}

std::optional<std::uint64_t> AssociationCore::sctp_held() const {
  if (!socket_) return std::nullopt;
  SctpSockstat stat{};
  socklen_t size = sizeof stat;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, kSctpGetSndbufUse, &stat, &size) != 0) return std::nullopt;
  return stat.ss_total_sndbuf;
}

void AssociationCore::sample_bulk_window() {
  if (!socket_ || !established_) return;
  auto held = sctp_held();
  if (!held) return;
  struct sctp_status status {};
  socklen_t size = sizeof status;
  std::optional<BulkWindow::Ms> srtt;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &size) == 0 && status.sstat_primary.spinfo_srtt > 0)
    srtt = BulkWindow::Ms(status.sstat_primary.spinfo_srtt);
  bulk_window_.update(BulkWindow::Clock::now(), handed_bytes_, *held, srtt);
  // While bulk data flows, what is on the wire stays within the window too, however large the
  // messages SCTP took: a congestion window above it would only fill the bottleneck's queue. Set
  // again when the window moved by an eighth; lifted (0) a second after the last bulk message, so
  // that control messages alone go at SCTP's own pace.
  const auto now = BulkWindow::Clock::now();
  const bool bulk_flows = bulk_waiting_ || now - last_bulk_at_ < kBulkLingers;
  const std::size_t window = bulk_flows ? bulk_window_.window() : 0;
  if (window > applied_cwnd_cap_ + applied_cwnd_cap_ / 8 || window < applied_cwnd_cap_ - applied_cwnd_cap_ / 8 ||
      (window == 0) != (applied_cwnd_cap_ == 0)) {
    struct sctp_assoc_value cap {};
    cap.assoc_id = SCTP_FUTURE_ASSOC;
    cap.assoc_value = static_cast<std::uint32_t>(window);
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_MAX_CWND, &cap, sizeof cap) == 0) applied_cwnd_cap_ = window;
  }
}

void AssociationCore::set_stream_priority(std::uint16_t stream_id, std::uint16_t priority) {
  if (!socket_ || !established_) return;
  // usrsctp serves the lowest value first.
  struct sctp_stream_value value {};
  value.assoc_id = SCTP_FUTURE_ASSOC;
  value.stream_id = stream_id;
  value.stream_value = static_cast<std::uint16_t>(0xffff - priority);
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_SS_VALUE, &value, sizeof value) != 0)
    molvex_core::log::debug(kAssociationSendLog, "[webrtc] 流 {} 的优先级未生效：{}", stream_id, std::strerror(errno));
}

}  // namespace molvex_platform::webrtc::impl
