/*
 * Buffers messages in two FIFO queues, one inbound through handle_read and next_read, one outbound
 * through handle_write and next_write. Callers push with handle_* and drain with next_* until it
 * returns nothing. Inbound RTCP batches are cut down to their key-frame requests first.
 */
#include "platform/webrtc/rtp/keyframe_requests.hpp"

namespace molvex_platform::webrtc::rtp {

RtcpBatch filter_keyframe_requests(const RtcpBatch& batch) {
  RtcpBatch out;
  for (const auto& p : batch)
    if (is_keyframe_request(p)) out.push_back(p);
  return out;
}

void KeyframeRequestInterceptor::handle_read(MediaMessage message) {
  if (auto* batch = std::get_if<RtcpBatch>(&message)) {
    auto reduced = filter_keyframe_requests(*batch);
    // A batch left empty after filtering is dropped entirely; RTP messages are queued as received.
    if (!reduced.empty()) inbound_.push_back(std::move(reduced));
    return;
  }
  inbound_.push_back(std::move(message));
}

std::optional<MediaMessage> KeyframeRequestInterceptor::next_read() {
  if (inbound_.empty()) return std::nullopt;
  auto m = std::move(inbound_.front());
  inbound_.pop_front();
  return m;
}

void KeyframeRequestInterceptor::handle_write(MediaMessage message) { outbound_.push_back(std::move(message)); }

std::optional<MediaMessage> KeyframeRequestInterceptor::next_write() {
  if (outbound_.empty()) return std::nullopt;
  auto m = std::move(outbound_.front());
  outbound_.pop_front();
  return m;
}

}  // namespace molvex_platform::webrtc::rtp
