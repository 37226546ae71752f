#pragma once
// Media tracks as the host and the viewer see them: the host writes complete RTP packets to its
// video track; the viewer reads depacketised RTP from the remote track. Reads never make the network
// thread wait: the queues between them are bounded and drop (counted) when the reader falls behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/webrtc/rtp/flexfec_encoder.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/pacer.hpp"
#include "platform/webrtc/rtp/sent_packet_log.hpp"

namespace molvex_platform::webrtc {

struct RtcError {
  std::string text;
};

// One received RTP packet after SRTP: header, extensions and padding stripped.
struct RtpPacketIn {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::vector<std::uint8_t> payload;
};

struct ReadTimeout {};
struct ReadEnd {};  // the track ended: the connection closed

using RtpRead = std::variant<RtpPacketIn, ReadTimeout, ReadEnd>;

// Inbound RTCP for the sender, parsed once: only the key-frame requests (PLI, FIR) of each compound.
using RtcpBatch = rtp::RtcpBatch;
using RtcpRead = std::variant<RtcpBatch, ReadTimeout, ReadEnd>;

// A bounded first-in-first-out queue with an end: producers never wait.
template <class T>
class ReadQueue {
 public:
  explicit ReadQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full (the item is dropped and counted) or ended.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  std::variant<T, ReadTimeout, ReadEnd> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || ended_; });
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (ended_) return ReadEnd{};
    return ReadTimeout{};
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_all();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
};

class PeerConnectionImpl;

// Our outgoing video. The application writes whole RTP packets (its own SSRC, sequence numbers,
// timestamps, marker); the layer never renumbers them.
class LocalVideoTrack {
 public:
  LocalVideoTrack(std::weak_ptr<PeerConnectionImpl> owner, std::uint32_t ssrc);
  std::uint32_t ssrc() const { return ssrc_; }
  // Fails before the transport is up, after close, or for a packet that is not RTP.
  std::optional<RtcError> write_rtp(std::span<const std::uint8_t> packet);
  // Any thread, at the sender's end: once it returns no packet of this track leaves, neither new
  // nor resent for a NACK (a resend in progress is waited for). For good.
  void halt();
  // Key-frame requests (PLI and FIR) from the receiver, in arrival order, or ReadEnd once closed.
  RtcpRead read_rtcp(std::chrono::milliseconds wait);

  ReadQueue<RtcpBatch>& rtcp_queue() { return rtcp_; }

  // The rate every packet of this track is paid from on the wire (media, FlexFEC's repair packets,
  // resends), and what decides when each may leave (rtp/pacer.hpp): the rate's owner sets it, the
  // sender waits on it before each packet, the NACK responder asks it before each resend.
  const std::shared_ptr<rtp::Pacer>& pacer() const { return pacer_; }
  // The repair stream's group sizes from now on, or none to send no repair; applies when FlexFEC
  // was agreed, which fec_agreed() tells once the descriptions are done.
  void set_fec(std::optional<sdp::FecParams> params) { fec_switch_->set(params); }
  const std::shared_ptr<rtp::FecSwitch>& fec_switch() const { return fec_switch_; }
  bool fec_agreed() const { return fec_agreed_.load(); }
  void set_fec_agreed(bool agreed) { fec_agreed_.store(agreed); }

  // The receiver's transport-wide feedback, one call per feedback packet on the network thread,
  // with the instant it came (the layer's monotonic clock, as the send times): each packet it
  // reports, sent when and how large, arrived when or lost. The sink must return at once.
  using FeedbackSink = std::function<void(std::span<const rtp::PacketResult>, std::int64_t now_us)>;
  void set_feedback_sink(FeedbackSink sink) {
    std::lock_guard lock(feedback_mutex_);
    feedback_ = std::move(sink);
  }
  void deliver_feedback(std::span<const rtp::PacketResult> results, std::int64_t now_us) {
    std::lock_guard lock(feedback_mutex_);
    if (feedback_) feedback_(results, now_us);
  }

 private:
  std::weak_ptr<PeerConnectionImpl> owner_;
  std::uint32_t ssrc_;
  ReadQueue<RtcpBatch> rtcp_{256};
  std::shared_ptr<rtp::Pacer> pacer_ = std::make_shared<rtp::Pacer>();
  std::shared_ptr<rtp::FecSwitch> fec_switch_ = std::make_shared<rtp::FecSwitch>();
  std::atomic<bool> fec_agreed_{false};
  std::mutex feedback_mutex_;
  FeedbackSink feedback_;
};

// The peer's video as it arrives.
class RemoteVideoTrack {
 public:
  // Takes each packet on the network thread, so no thread of the reader's wakes only to pass it on;
  // it must return at once (hand it to a bounded queue or drop it).
  using Sink = std::function<void(RtpPacketIn)>;

  explicit RemoteVideoTrack(std::string mid) : mid_(std::move(mid)) {}
  const std::string& mid() const { return mid_; }
  RtpRead read_rtp(std::chrono::milliseconds wait) { return queue_.pop(wait); }

  ReadQueue<RtpPacketIn>& queue() { return queue_; }

  // From now on packets go to `sink` instead of the queue; an empty one turns them back to the
  // queue. Once this returns, the sink replaced is not running and never runs again.
  void set_sink(Sink sink) {
    Sink old;  // released after the lock: what it holds may take a while to let go
    std::lock_guard lock(sink_mutex_);
    old = std::exchange(sink_, ended_ ? Sink{} : std::move(sink));
  }
  // Network thread: one packet in.
  void deliver(RtpPacketIn packet) {
    std::lock_guard lock(sink_mutex_);
    if (sink_) {
      sink_(std::move(packet));
    } else {
      queue_.push(std::move(packet));
    }
  }
  // The track ended: the queue ends and the sink is dropped.
  void end() {
    queue_.end();
    Sink old;
    std::lock_guard lock(sink_mutex_);
    ended_ = true;
    old = std::exchange(sink_, Sink{});
  }

 private:
  std::string mid_;
  std::mutex sink_mutex_;
  Sink sink_;
  bool ended_ = false;
  // About 8 s of 1080p video at 1000 packets a second: the viewer's own queue sits behind this one.
  ReadQueue<RtpPacketIn> queue_{8192};
};

}  // namespace molvex_platform::webrtc
