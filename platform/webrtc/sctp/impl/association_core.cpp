#include "platform/webrtc/sctp/impl/association_core.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "core/base/log.hpp"
#include "platform/webrtc/sctp/impl/sctp_checksum.hpp"

namespace molvex_platform::webrtc::impl {
namespace {

constexpr std::string_view kAssociationCoreLog = "webrtc::sctp";
// Streams we ask for each way. Three channels are the most we open; 1024 is what browsers offer.
constexpr std::uint16_t kStreams = 1024;
// Socket buffers. The send buffer must hold a whole largest message (usrsctp refuses a message
// larger than it) beside the bulk window (association_send.cpp), which keeps bulk data well below
// it: control messages always find room. The receive buffer is the window the peer may fill before
// we read; larger did not carry a transfer faster here. It stays at least four largest messages:
// usrsctp starts partial delivery at a quarter of it.
constexpr int kSendBufferBytes = 2 * 1024 * 1024;
constexpr int kReceiveBufferBytes = 1024 * 1024;
// SCTP packets of at most 1200 bytes keep every DTLS datagram below common path MTUs (also through
// TURN). usrsctp's AF_CONN packets come out 12 bytes (the common header) above the MTU it is given.
constexpr std::uint32_t kPathMtu = 1200 - 12;
// A window below one full packet is closed for a peer that sends no window probes.
constexpr std::uint32_t kOpenWindow = kPathMtu;
// The reopened window is told again after these waits (doubling up to the last), a few times at
// most: a peer with nothing more to send never answers, and must not be sent SACKs for ever.
constexpr auto kFirstUpdateRepeat = std::chrono::milliseconds(200);
constexpr auto kLongestUpdateRepeat = std::chrono::milliseconds(1000);
constexpr std::uint32_t kUpdateRepeats = 12;

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kChunkData = 0;
constexpr std::uint8_t kChunkSack = 3;
constexpr std::uint8_t kChunkIData = 64;

// Calls fn(type, chunk) for each whole chunk of an SCTP packet (after its common header).
template <class Fn>
void for_each_chunk(std::span<const std::uint8_t> packet, Fn fn) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::size_t length = std::size_t{packet[at + 2]} << 8 | packet[at + 3];
    if (length < 4 || at + length > packet.size()) return;
    fn(packet[at], packet.subspan(at, length));
    at += (length + 3) & ~std::size_t{3};
  }
}

bool set_option(struct socket* sock, int level, int name, const void* value, socklen_t size, const char* what) {
  if (usrsctp_setsockopt(sock, level, name, value, size) == 0) return true;
  molvex_core::log::warn(kAssociationCoreLog, "[webrtc] SCTP 选项 {} 失败：{}", what, std::strerror(errno));
  return false;
}

}  // namespace

AssociationCore::AssociationCore(SctpConfig config, SctpCallbacks callbacks)
    : config_(config),
      remote_port_(config.remote_port),
      remote_max_message_size_(config.remote_max_message_size),
      callbacks_(std::make_shared<const SctpCallbacks>(std::move(callbacks))),
      runtime_(UsrsctpRuntime::acquire()) {
  // A whole message fits one read (usrsctp holds a message back until it is complete, up to the
  // partial delivery point): it is copied once, into the vector the reader gets, not pieced together.
  read_buffer_.resize(std::max<std::size_t>(config_.local_max_message_size, 64 * 1024));
}

std::shared_ptr<const SctpCallbacks> AssociationCore::callbacks() const {
  if (silenced_.load()) return nullptr;
  return callbacks_;
}

AssociationCore::~AssociationCore() = default;

void AssociationCore::post(std::function<void(AssociationCore&)> fn) {
  runtime_->post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

std::size_t AssociationCore::send_limit() const {
  std::size_t peer = remote_max_message_size_.load();
  std::size_t remote = peer == 0 ? SIZE_MAX : peer;
  return std::min(remote, config_.local_max_message_size);
}

CreateChannelResult AssociationCore::create_channel(std::string label, DataChannelInit init) {
  if (label.size() > 0xffff || init.protocol.size() > 0xffff) return {nullptr, "label or protocol too long"};
  if (init.max_retransmits && init.max_packet_life_time_ms)
    return {nullptr, "maxRetransmits and maxPacketLifeTime are exclusive"};
  auto state = std::make_shared<ChannelState>(std::move(label), std::move(init), weak_from_this(), receive_budget_);
  state->set_peer_max_message_size(send_limit());
  post([state](AssociationCore& self) { self.add_local_channel(state); });
  return {std::make_shared<DataChannel>(state), {}};
}

void AssociationCore::set_remote(std::uint16_t remote_port, std::size_t remote_max_message_size) {
  remote_port_ = remote_port;
  remote_max_message_size_ = remote_max_message_size;
  // Channels made before this still carry the old limit; none is open yet (that needs start()), and
  // this runs before the start() posted after it.
  post([](AssociationCore& self) {
    for (auto& channel : self.unassigned_) channel->set_peer_max_message_size(self.send_limit());
    for (auto& [id, channel] : self.channels_) channel->set_peer_max_message_size(self.send_limit());
  });
}

void AssociationCore::start(SctpSide side) {
  post([side](AssociationCore& self) {
    if (self.started_ || self.ended_) return;
    self.started_ = true;
    self.side_ = side;
    self.next_stream_id_ = side == SctpSide::dtls_client ? 0 : 1;
    self.open_socket();
    if (!self.socket_) return;
    auto waiting = std::move(self.unassigned_);
    self.unassigned_.clear();
    for (auto& channel : waiting) self.add_local_channel(channel);
    auto early = std::move(self.early_packets_);
    self.early_packets_.clear();
    for (auto& packet : early)
      if (self.socket_) usrsctp_conninput(reinterpret_cast<void*>(self.id_), packet.data(), packet.size(), 0);
  });
}

// Records are queued and taken in bursts: one post (and one wake-up of the SCTP thread) for every
// record that arrives while the thread is busy.
void AssociationCore::receive(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.append(packet);
    if (inbox_posted_) return;
    inbox_posted_ = true;
  }
  post([](AssociationCore& self) { self.take_inbox(); });
}

void AssociationCore::take_inbox() {
  PacketBatch& burst = inbox_taken_;
  {
    std::lock_guard lock(inbox_mutex_);
    burst.swap(inbox_);
    inbox_posted_ = false;
  }
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto packet = burst[i];
    // usrsctp leaves checksums to us: a packet that fails its own is dropped, as usrsctp would.
    if (!sctp_packet_intact(packet.data(), packet.size())) continue;
    if (!started_ && !ended_ && early_packets_.size() < kMaxEarlyPackets) {
      early_packets_.emplace_back(packet.begin(), packet.end());  // no socket before start()
      continue;
    }
    if (!socket_) continue;
    note_peer_packet(packet);
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  }
  burst.clear();
  refresh_unacknowledged();  // SACKs may have come in
  // They may have opened the bulk window too.
  sample_bulk_window();
  if (bulk_waiting_) flush();
}

void AssociationCore::refresh_unacknowledged() {
  if (!socket_) {
    unacknowledged_ = false;
    return;
  }
  struct sctp_status status {};
  socklen_t size = sizeof status;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &size) != 0) return;
  unacknowledged_ = status.sstat_unackdata != 0 || status.sstat_penddata != 0;
}

void AssociationCore::close_and_wait() {
  if (runtime_->on_thread()) {
    // From inside one of our callbacks: closing right here would pull the channel map and the
    // callbacks from under the code that called out. It happens as soon as that code returns.
    post([](AssociationCore& self) { self.close_now(); });
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([done](AssociationCore& self) {
    self.close_now();
    done->set_value();
  });
  if (future.wait_for(std::chrono::milliseconds(config_.close_wait_ms)) != std::future_status::ready) {
    silenced_ = true;
    molvex_core::log::warn(kAssociationCoreLog, "[webrtc] SCTP 关闭超时");
  }
}

void AssociationCore::inject(std::uint16_t stream_id, std::uint32_t ppid, std::vector<std::byte> payload) {
  post([=, payload = std::move(payload)](AssociationCore& self) {
    if (!self.socket_) return;
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream_id;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (usrsctp_sendv(self.socket_, payload.data(), payload.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0 &&
        (errno == EWOULDBLOCK || errno == EAGAIN))
      self.inject(stream_id, ppid, payload);  // the send buffer is full: try again after what is queued
  });
}

void AssociationCore::request_flush() {
  post([](AssociationCore& self) { self.flush(); });
}

void AssociationCore::request_close(std::uint16_t stream_id) {
  post([stream_id](AssociationCore& self) { self.begin_close(stream_id); });
}

void AssociationCore::request_reading() {
  post([](AssociationCore& self) {
    if (self.reading_paused_) self.read_pending();
  });
}

void AssociationCore::on_output(const void* data, std::size_t length) {
  note_our_packet({static_cast<const std::uint8_t*>(data), length});
  if (auto c = callbacks(); c && c->send) c->send({static_cast<const std::uint8_t*>(data), length});
}

void AssociationCore::note_peer_packet(std::span<const std::uint8_t> packet) {
  bool data = false, only_data = true;
  for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t>) {
    const bool is_data = type == kChunkData || type == kChunkIData;
    data = data || is_data;
    only_data = only_data && is_data;
  });
  if (!data) return;
  peer_may_wait_ = false;  // the peer sends: it knows of room, or probes for it
  // Replaying other chunks (a SACK, a reset request) could act twice; DATA is only counted again.
  if (only_data) last_data_packet_.assign(packet.begin(), packet.end());
}

void AssociationCore::note_our_packet(std::span<const std::uint8_t> packet) {
  for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t> chunk) {
    if (type != kChunkSack || chunk.size() < 12) return;
    const std::uint32_t window = std::uint32_t{chunk[8]} << 24 | std::uint32_t{chunk[9]} << 16 |
                                 std::uint32_t{chunk[10]} << 8 | chunk[11];
    if (window < kOpenWindow) {
      window_was_closed_ = true;
      peer_may_wait_ = false;
    } else if (window_was_closed_) {
      window_was_closed_ = false;
      peer_may_wait_ = true;
      update_repeats_ = 0;
      update_due_ = std::chrono::steady_clock::now() + kFirstUpdateRepeat;
    }
  });
}

void AssociationCore::on_tick() {
  if (bulk_waiting_) {
    sample_bulk_window();
    flush();
  }
  if (!peer_may_wait_ || !socket_ || !established_ || last_data_packet_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < update_due_) return;
  if (update_repeats_ == kUpdateRepeats) {
    peer_may_wait_ = false;
    return;
  }
  ++update_repeats_;
  update_due_ = now + std::min<std::chrono::steady_clock::duration>(kFirstUpdateRepeat * (1u << std::min(update_repeats_, 8u)),
                                                                     kLongestUpdateRepeat);
  usrsctp_conninput(reinterpret_cast<void*>(id_), last_data_packet_.data(), last_data_packet_.size(), 0);
}

void AssociationCore::on_upcall() {
  // The upcall runs with usrsctp's socket lock held; reading from inside it would deadlock.
  if (process_posted_) return;
  process_posted_ = true;
  post([](AssociationCore& self) {
    self.process_posted_ = false;
    self.process_socket();
  });
}

void AssociationCore::add_local_channel(std::shared_ptr<ChannelState> channel) {
  if (channel->state() == DataChannelState::closed) return;  // closed before it had a stream
  channel->set_peer_max_message_size(send_limit());  // set_remote() may have run since its creation
  if (ended_) {
    channel->mark_closed();
    return;
  }
  if (!started_) {
    unassigned_.push_back(std::move(channel));
    return;
  }
  if (!assign_stream_id(channel)) {
    molvex_core::log::warn(kAssociationCoreLog, "[webrtc] 数据通道 {} 没有可用的流号", channel->label());
    channel->mark_closed();
    return;
  }
  if (established_) send_open(*channel);
}

bool AssociationCore::assign_stream_id(const std::shared_ptr<ChannelState>& channel) {
  // IDs only grow: a stream whose reset is still under way is never handed out again.
  while (next_stream_id_ < kStreams && channels_.count(static_cast<std::uint16_t>(next_stream_id_)))
    next_stream_id_ += 2;
  if (next_stream_id_ >= kStreams) return false;
  auto id = static_cast<std::uint16_t>(next_stream_id_);
  next_stream_id_ += 2;
  channel->set_stream_id(id);
  channels_[id] = channel;
  return true;
}

void AssociationCore::open_socket() {
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!socket_) {
    end_association(fmt::format("usrsctp_socket: {}", std::strerror(errno)));
    return;
  }
  id_ = runtime_->add_endpoint(this);
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  usrsctp_set_upcall(socket_, &UsrsctpRuntime::socket_upcall, reinterpret_cast<void*>(id_));
  usrsctp_set_non_blocking(socket_, 1);

  // Closing sends ABORT at once instead of lingering through a SHUTDOWN the peer may never answer.
  struct linger abort_on_close {1, 0};
  set_option(socket_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close, "SO_LINGER");
  int send_buffer = kSendBufferBytes, receive_buffer = kReceiveBufferBytes;
  set_option(socket_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer, "SO_SNDBUF");
  set_option(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer, "SO_RCVBUF");
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  set_option(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "SCTP_ENABLE_STREAM_RESET");
  // Inside SCTP the streams go by the channels' priorities (set per stream once the association is
  // up), and take turns message by message within one priority. A message once begun keeps its
  // stream's turn until its last piece (plain DATA), so bulk senders keep to small messages. Message
  // interleaving (I-DATA) would lift that, but browsers do not offer it, and with it a peer that
  // interleaves many unfinished messages fills our receive buffer with pieces of which none is
  // whole: with our partial delivery point at the largest message, the association then stalls.
  struct sctp_assoc_value scheduler {};
  scheduler.assoc_id = SCTP_ALL_ASSOC;
  scheduler.assoc_value = SCTP_SS_PRIORITY;
  set_option(socket_, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, &scheduler, sizeof scheduler, "SCTP_PLUGGABLE_SS");
  // No partial delivery for a message within our largest size: usrsctp 0.9.5 stops delivering on a
  // stream for good when PR-SCTP abandons a message it has already handed over in part (measured:
  // the window then closes and the association crawls). Larger ones, which we drop anyway, still
  // come up in pieces, so they cannot fill the receive buffer.
  auto partial_point = static_cast<std::uint32_t>(config_.local_max_message_size);
  set_option(socket_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &partial_point, sizeof partial_point,
             "SCTP_PARTIAL_DELIVERY_POINT");
  int on = 1;
  set_option(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "SCTP_RECVRCVINFO");
  set_option(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY");
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                             SCTP_STREAM_CHANGE_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    set_option(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event, "SCTP_EVENT");
  }
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  set_option(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG");
  struct sctp_paddrparams path {};
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path, "SCTP_PEER_ADDR_PARAMS");

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(config_.local_port);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    end_association(fmt::format("usrsctp_bind: {}", std::strerror(errno)));
    return;
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_.load());
  if (usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    end_association(fmt::format("usrsctp_connect: {}", std::strerror(errno)));
  }
}

void AssociationCore::send_open(ChannelState& channel) {
  auto id = channel.stream_id();
  if (!id || channel.state() != DataChannelState::connecting) return;
  set_stream_priority(*id, channel.init().priority);
  channel.push_control({kPpidDcep, write_dcep(dcep_open_for(channel.label(), channel.init())), 0});
  channel.set_ack_pending(true);
  // Open for us once the OPEN is queued: what we send next is ordered behind it, so the peer knows
  // the channel before its first message (RFC 8832 section 6).
  channel.mark_open();
  flush();
}

void AssociationCore::begin_close(std::uint16_t stream_id) {
  auto found = channels_.find(stream_id);
  if (found == channels_.end()) return;
  found->second->mark_closing();
  if (!established_) {
    finish_channel(stream_id);
    return;
  }
  closing_.insert(stream_id);
  flush();
}

// An outgoing reset per stream closes the channel (RFC 8831 section 6.7). usrsctp takes one reset
// request at a time; what it refuses now is retried after the next reset event.
void AssociationCore::send_resets() {
  if (!socket_ || resets_wanted_.empty()) return;
  std::vector<std::uint8_t> buffer(sizeof(struct sctp_reset_streams) + resets_wanted_.size() * sizeof(std::uint16_t));
  auto* request = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<std::uint16_t>(resets_wanted_.size());
  std::size_t i = 0;
  for (std::uint16_t id : resets_wanted_) request->srs_stream_list[i++] = id;
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, static_cast<socklen_t>(buffer.size())) == 0) {
    resets_wanted_.clear();
  } else if (errno != EINPROGRESS && errno != EALREADY && errno != EBUSY) {
    molvex_core::log::debug(kAssociationCoreLog, "[webrtc] SCTP 流重置失败：{}", std::strerror(errno));
    auto failed = std::move(resets_wanted_);
    resets_wanted_.clear();
    for (std::uint16_t id : failed) finish_channel(id);
  }
}

void AssociationCore::finish_channel(std::uint16_t stream_id) {
  auto found = channels_.find(stream_id);
  if (found == channels_.end()) return;
  found->second->mark_closed();
  channels_.erase(found);
  closing_.erase(stream_id);
  partial_.erase(stream_id);
}

void AssociationCore::end_association(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  established_ = false;
  for (auto& [id, channel] : channels_) channel->mark_closed();
  for (auto& channel : unassigned_) channel->mark_closed();
  channels_.clear();
  unassigned_.clear();
  closing_.clear();
  resets_wanted_.clear();
  partial_.clear();
  if (socket_) {
    usrsctp_close(socket_);  // an ABORT, if the association still exists, goes out through on_output
    socket_ = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    runtime_->remove_endpoint(id_);
  }
  molvex_core::log::debug(kAssociationCoreLog, "[webrtc] SCTP 关联结束：{}", reason);
  auto c = callbacks();
  callbacks_.reset();
  if (c && c->on_closed) c->on_closed(reason);
}

void AssociationCore::close_now() { end_association("closed"); }

}  // namespace molvex_platform::webrtc::impl
