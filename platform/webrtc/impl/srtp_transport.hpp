#pragma once
// SRTP and SRTCP over the ICE transport with keys from DTLS (libsrtp2). Outbound allows repeated
// sequence numbers, because NACK resends reuse them; inbound keeps a 4096-packet replay window, or late
// resends would be refused as replays. Sends may come from any thread; receive() is network-thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/transport.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace molvex_platform::webrtc {

struct SrtpCallbacks {
  std::function<void(Bytes)> on_rtp;   // decrypted, verified RTP
  std::function<void(Bytes)> on_rtcp;  // decrypted, verified compound RTCP
};

struct SrtpCounters {
  std::uint64_t unprotect_failures = 0;  // bad authentication, replays, garbage
};

class SrtpTransport final : public Transport {
 public:
  // None (with the reason in `error`) when libsrtp refuses the keys.
  static std::unique_ptr<SrtpTransport> create(Transport& lower, const SrtpKeying& keying, SrtpCallbacks callbacks,
                                               std::string& error);
  ~SrtpTransport() override;

  // One plain RTP or RTCP packet (told apart as the demultiplexer does): protected and sent.
  bool send(Bytes packet) override;
  // One SRTP or SRTCP datagram from the wire.
  void receive(Bytes packet);
  SrtpCounters counters() const { return counters_; }

 private:
  SrtpTransport(Transport& lower, SrtpCallbacks callbacks);

  Transport& lower_;
  SrtpCallbacks callbacks_;
  std::mutex send_mutex_;  // guards outbound_: application threads send concurrently
  srtp_ctx_t* outbound_ = nullptr;
  srtp_ctx_t* inbound_ = nullptr;
  std::vector<std::uint8_t> receive_buffer_;
  SrtpCounters counters_;
};

}  // namespace molvex_platform::webrtc
