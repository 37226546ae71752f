/*
 * Moves RTP packets from the remote video track into the shared bounded packet queue.
 * packet_receive_task polls the track with a 100 ms timeout, so a stop request is noticed, and
 * hands each packet to a PacketIntake, which holds its own clone of the session's sender taken
 * under intake_mutex. Once the queue reports disconnected the clone is released and the task ends.
 */
#include "viewer/packet_intake.hpp"

#include "core/base/log.hpp"

namespace molvex_viewer {

namespace webrtc = molvex_platform::webrtc;

std::optional<PacketIntake> PacketIntake::open(std::shared_ptr<VideoShared> shared) {
  std::optional<PacketSender> sender;
  {
    std::lock_guard lock(shared->intake_mutex);
    if (!shared->sender) return std::nullopt;
    sender.emplace(*shared->sender);
  }
  return PacketIntake(std::move(shared), std::move(*sender));
}

PacketIntake::PacketIntake(std::shared_ptr<VideoShared> shared, PacketSender sender)
    : shared_(std::move(shared)), sender_(std::move(sender)) {}

IntakeStatus PacketIntake::push(webrtc::RtpPacketIn packet, Instant arrival) {
  shared_->last_ssrc.store(packet.ssrc, std::memory_order_relaxed);
  QueuedPacket queued{arrival, std::move(packet.payload), packet.timestamp, packet.seq, packet.marker};
  switch (sender_.try_send(std::move(queued))) {
    case SendStatus::sent:
      return IntakeStatus::queued;
    case SendStatus::full: {
      const std::uint64_t before = shared_->queue_drops.fetch_add(1, std::memory_order_relaxed);
      // fetch_add returns the count before this drop, so the warning fires on the first drop and
      // then once per 1000.
      if (before % 1000 == 0) molvex_core::log::warn("molvex::native", "[viewer] 收包队列满（视频线程跟不上），丢包");
      return IntakeStatus::dropped;
    }
    case SendStatus::disconnected:
      break;
  }
  // Replacing the sender drops this intake's hold on the channel, so the receiver can see every
  // sender gone.
  sender_ = PacketSender(nullptr);
  return IntakeStatus::closed;
}

void packet_receive_task(std::shared_ptr<VideoShared> shared, std::shared_ptr<webrtc::RemoteVideoTrack> track,
                         std::stop_token stop) {
  auto intake = PacketIntake::open(std::move(shared));
  if (!intake) return;
  while (!stop.stop_requested()) {
    webrtc::RtpRead read = track->read_rtp(Millis(100));
    if (std::holds_alternative<webrtc::ReadEnd>(read)) return;
    if (std::holds_alternative<webrtc::ReadTimeout>(read)) continue;
    if (intake->push(std::get<webrtc::RtpPacketIn>(std::move(read))) == IntakeStatus::closed) return;
  }
}

}  // namespace molvex_viewer
