#pragma once
// The fixed outgoing pipeline: NACK history, extension stamping, FlexFEC (when given), sender
// report, then the sink (SRTP and the wire, owned by the transport). FlexFEC follows stamping so
// repair packets protect the bytes actually sent (a Chromium receiver recovers the header
// extensions too); packets a stage emits at or after the stamper (repair packets) are stamped from
// the same transport-wide counter before the later stages see them, and resends emitted by the
// NACK history pass through the stamper like new packets.
// Not thread-safe: its owner (the network thread) calls it.
#include <functional>
#include <memory>
#include <vector>

#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/extension_stamper.hpp"
#include "platform/webrtc/rtp/flexfec_encoder.hpp"
#include "platform/webrtc/rtp/nack_history.hpp"
#include "platform/webrtc/rtp/send_stage.hpp"
#include "platform/webrtc/rtp/sender_report.hpp"
#include "platform/webrtc/rtp/stream_info.hpp"

namespace molvex_platform::webrtc::rtp {

class SendPipeline {
 public:
  using Sink = std::function<void(const RtpPacket&)>;

  // Packets emitted at or after `stamper` (one of `stages`, or none) are stamped by it.
  SendPipeline(std::vector<std::unique_ptr<SendStage>> stages, Sink sink, ExtensionStamper* stamper = nullptr);

  void send(RtpPacket packet);
  // Inbound RTCP, parsed once: every stage sees the batch, the one nearest the wire first.
  void on_rtcp(const RtcpBatch& batch);

  // Set by build_send_pipeline; null when that stage was not built.
  NackResponderStage* nack = nullptr;
  SenderReportStage* sender_report = nullptr;

 private:
  void run_from(size_t index, RtpPacket& packet);
  void emit_from(size_t stage_index, RtpPacket& extra);

  std::vector<std::unique_ptr<SendStage>> stages_;
  size_t stamper_index_;
  ExtensionStamper* stamper_ = nullptr;
  Sink sink_;
};

// Builds only what negotiation switched on: no NACK history without nack, no stamper without a
// negotiated extension, no FEC stage without an agreed FEC SSRC. `flexfec` replaces the
// FlexfecEncoderStage built from info.fec_params (tests pass their own). With `pacer`, resends
// leave only while the stream's rate has room for them; `fec_switch` changes or stops the repair
// stream while it runs.
struct SendPipelineControls {
  std::shared_ptr<Pacer> pacer;
  std::shared_ptr<const FecSwitch> fec_switch;
  bool fec_frame_groups = false;  // repair groups close at each frame's end
};
std::unique_ptr<SendPipeline> build_send_pipeline(const StreamInfo& info, const Clock& clock, SendPipeline::Sink sink,
                                                  std::unique_ptr<SendStage> flexfec = nullptr,
                                                  NackHistoryConfig nack_config = {},
                                                  SendPipelineControls controls = {});

}  // namespace molvex_platform::webrtc::rtp
