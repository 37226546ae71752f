/*
 * Runs each outgoing RTP packet through an ordered list of stages and then the sink, and assembles
 * that list from a negotiated stream description. Extra packets a stage emits while a packet
 * passes are held until that packet reaches the sink. Then they are stamped if their emitter sits
 * at or after the stamper, and they continue only through the stages after their emitter. RTCP
 * visits the stages in reverse and sends its extras at once. The pipeline owns every stage;
 * build_send_pipeline also returns raw pointers to the NACK and sender-report stages.
 */
#include "platform/webrtc/rtp/send_pipeline.hpp"

#include "platform/webrtc/rtp/flexfec_encoder.hpp"

namespace molvex_platform::webrtc::rtp {

// stages_ is declared before stamper_index_, so its size is read after the move; a stamper not
// found among the stages leaves stamper_ null and turns stamping off.
SendPipeline::SendPipeline(std::vector<std::unique_ptr<SendStage>> stages, Sink sink, ExtensionStamper* stamper) :
    stages_(std::move(stages)), stamper_index_(stages_.size()), sink_(std::move(sink)) {
  for (size_t i = 0; i < stages_.size() && stamper; ++i) {
    if (stages_[i].get() != stamper) continue;
    stamper_ = stamper;
    stamper_index_ = i;
  }
}

void SendPipeline::emit_from(size_t stage_index, RtpPacket& extra) {
  // Extras from stages before the stamper still pass through it in run_from. With NACK at 0 and
  // the stamper at 1, a resend emitted at 0 is stamped by stage 1; a repair packet emitted at 2 is
  // stamped here, then runs from 3.
  if (stamper_ && stage_index >= stamper_index_) stamper_->stamp(extra);
  run_from(stage_index + 1, extra);
}

void SendPipeline::run_from(size_t index, RtpPacket& packet) {
  // Packets emitted while this one passes (repair packets) leave after it: a repair packet must
  // not overtake what it protects, and transport-wide numbers must follow the wire order.
  std::vector<std::pair<size_t, RtpPacket>> deferred;
  for (size_t i = index; i < stages_.size(); ++i)
    stages_[i]->on_rtp(packet, [&deferred, i](RtpPacket& extra) { deferred.emplace_back(i, extra); });
  sink_(packet);
  // emit_from calls run_from again, so extras emitted by later stages are deferred within that
  // nested call.
  for (auto& [i, extra] : deferred) emit_from(i, extra);
}

void SendPipeline::send(RtpPacket packet) { run_from(0, packet); }

void SendPipeline::on_rtcp(const RtcpBatch& batch) {
  // Extras are not deferred here; i-- > 0 walks from the last stage down to 0 without unsigned
  // wrap.
  for (size_t i = stages_.size(); i-- > 0;)
    stages_[i]->on_rtcp(batch, [this, i](RtpPacket& extra) { emit_from(i, extra); });
}

std::unique_ptr<SendPipeline> build_send_pipeline(const StreamInfo& info, const Clock& clock, SendPipeline::Sink sink,
                                                  std::unique_ptr<SendStage> flexfec, NackHistoryConfig nack_config,
                                                  SendPipelineControls controls) {
  // Stage order: NACK, stamper, FlexFEC, sender report.
  std::vector<std::unique_ptr<SendStage>> stages;
  NackResponderStage* nack = nullptr;
  if (info.nack) {
    auto stage = std::make_unique<NackResponderStage>(info.ssrc, clock, nack_config, controls.pacer);
    nack = stage.get();
    stages.push_back(std::move(stage));
  }
  ExtensionStamper* stamper = nullptr;
  if (info.twcc_ext || info.mid_ext) {
    auto stage = std::make_unique<ExtensionStamper>(info.twcc_ext, info.mid_ext, info.mid);
    stamper = stage.get();
    stages.push_back(std::move(stage));
  }
  if (info.fec_ssrc != 0) {
    if (!flexfec) {
      // The FEC stage gets the transport-wide extension id when one was negotiated, and an empty
      // list otherwise.
      std::vector<uint8_t> rewritten;
      if (info.twcc_ext) rewritten.push_back(*info.twcc_ext);
      flexfec = std::make_unique<FlexfecEncoderStage>(info.ssrc, info.fec_ssrc, info.fec_pt, info.fec_params, 1,
                                                      std::move(rewritten), controls.fec_switch,
                                                      controls.fec_frame_groups);
    }
    stages.push_back(std::move(flexfec));
  }
  // Built for every stream and placed last, so its on_rtcp runs first.
  auto report = std::make_unique<SenderReportStage>(info.ssrc, info.clock_rate, clock);
  SenderReportStage* report_ptr = report.get();
  stages.push_back(std::move(report));
  auto pipeline = std::make_unique<SendPipeline>(std::move(stages), std::move(sink), stamper);
  pipeline->nack = nack;
  pipeline->sender_report = report_ptr;
  return pipeline;
}

}  // namespace molvex_platform::webrtc::rtp
