#pragma once
// The network side of the picture path: every RTP packet of the remote video track goes, stamped
// with its arrival, into the bounded packet queue without ever waiting. A full queue drops the
// packet (counted; the assembler recovers the gap with NACK or a key frame).
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/webrtc/track.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {

enum class IntakeStatus { queued, dropped, closed };

class PacketIntake {
 public:
  // Takes a clone of the session's sending end. Nothing when the session has released it already.
  static std::optional<PacketIntake> open(std::shared_ptr<VideoShared> shared);

  // One packet from the track. `closed`: the queue is gone; stop reading.
  IntakeStatus push(molvex_platform::webrtc::RtpPacketIn packet, Instant arrival = Clock::now());

 private:
  PacketIntake(std::shared_ptr<VideoShared> shared, PacketSender sender);
  std::shared_ptr<VideoShared> shared_;
  PacketSender sender_;
};

// The packet task: reads `track` until it ends, the queue is gone or `stop` is requested (checked
// at least every 100 ms). It waits in the track's reader, so run it on a thread of its own, not on
// the asynchronous runtime; see start_packet_thread.
void packet_receive_task(std::shared_ptr<VideoShared> shared,
                         std::shared_ptr<molvex_platform::webrtc::RemoteVideoTrack> track, std::stop_token stop);

}  // namespace molvex_viewer
