/*
 * Protects and unprotects RTP and RTCP with libsrtp for one connection. create() waits for the
 * library start-up, cuts the DTLS-exported keying material into our key and salt and the peer's,
 * and builds two sessions: outbound with our keys, inbound with the peer's. send() protects a copy
 * of the plain packet under send_mutex_ and hands the result to the lower transport. receive()
 * unprotects into a member buffer and passes the plain packet to the RTP or RTCP callback.
 */
#include "platform/webrtc/impl/srtp_transport.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "core/base/log.hpp"
#include "platform/webrtc/impl/demux.hpp"
#include "platform/webrtc/srtp_library.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kSrtpTransportLog = "webrtc::srtp";
constexpr unsigned long kReplayWindow = 4096;
// Room for a 1500-byte plain packet plus the most libsrtp may append when protecting, so the
// protected result always fits the buffer.
constexpr std::size_t kMaxPacket = 1500 + SRTP_MAX_TRAILER_LEN;

}  // namespace

SrtpTransport::SrtpTransport(Transport& lower, SrtpCallbacks callbacks)
    : lower_(lower), callbacks_(std::move(callbacks)), receive_buffer_(kMaxPacket) {}

SrtpTransport::~SrtpTransport() {
  if (outbound_) srtp_dealloc(outbound_);
  if (inbound_) srtp_dealloc(inbound_);
}

std::unique_ptr<SrtpTransport> SrtpTransport::create(Transport& lower, const SrtpKeying& keying,
                                                     SrtpCallbacks callbacks, std::string& error) {
  // Normally done long before (begun at program start or with the connection); otherwise this
  // first connection waits for it once.
  if (auto failure = wait_srtp_library()) {
    error = *failure;
    return nullptr;
  }
  const std::size_t key_length = 16;
  // AES-CM with HMAC-SHA1-80 takes a 14-byte salt and AES-GCM a 12-byte one, so the material must
  // be 60 or 56 bytes.
  const std::size_t salt_length = keying.profile == SrtpProfile::aes128_cm_sha1_80 ? 14 : 12;
  if (keying.material.size() != 2 * (key_length + salt_length)) {
    error = "wrong keying material length";
    return nullptr;
  }
  // RFC 5764 4.2: client key, server key, client salt, server salt.
  auto key_salt = [&](bool client) {
    std::vector<std::uint8_t> out(key_length + salt_length);
    const std::uint8_t* m = keying.material.data();
    // For the SHA1-80 profile: the client key is at 0 and the server key at 16; the client salt is
    // at 32 and the server salt at 46.
    std::memcpy(out.data(), m + (client ? 0 : key_length), key_length);
    std::memcpy(out.data() + key_length, m + 2 * key_length + (client ? 0 : salt_length), salt_length);
    return out;
  };
  std::vector<std::uint8_t> local = key_salt(keying.local_is_client);
  std::vector<std::uint8_t> remote = key_salt(!keying.local_is_client);

  auto policy_for = [&](std::vector<std::uint8_t>& key, bool outbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (keying.profile == SrtpProfile::aes128_cm_sha1_80) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key.data();
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    return policy;
  };
  // Built first so srtp_create writes straight into its members; if the second session fails, the
  // destructor frees the first.
  std::unique_ptr<SrtpTransport> transport(new SrtpTransport(lower, std::move(callbacks)));
  srtp_policy_t out_policy = policy_for(local, true);
  srtp_policy_t in_policy = policy_for(remote, false);
  if (srtp_create(&transport->outbound_, &out_policy) != srtp_err_status_ok ||
      srtp_create(&transport->inbound_, &in_policy) != srtp_err_status_ok) {
    error = "libsrtp refused the keys";
    return nullptr;
  }
  std::fill(local.begin(), local.end(), 0);
  std::fill(remote.begin(), remote.end(), 0);
  return transport;
}

bool SrtpTransport::send(Bytes packet) {
  PacketClass kind = classify_packet(packet);
  // Nothing over 1500 bytes is taken, because the protected copy must fit kMaxPacket.
  if ((kind != PacketClass::rtp && kind != PacketClass::rtcp) || packet.size() > 1500) return false;
  // Each call has its own stack buffer, so only the libsrtp call itself needs the lock, and
  // concurrent senders never share memory.
  std::uint8_t buffer[kMaxPacket];
  std::memcpy(buffer, packet.data(), packet.size());
  int length = static_cast<int>(packet.size());
  {
    std::lock_guard lock(send_mutex_);
    srtp_err_status_t status = kind == PacketClass::rtp ? srtp_protect(outbound_, buffer, &length)
                                                        : srtp_protect_rtcp(outbound_, buffer, &length);
    if (status != srtp_err_status_ok) {
      molvex_core::log::debug(kSrtpTransportLog, "protect failed ({})", static_cast<int>(status));
      return false;
    }
  }
  // Sent after the lock is released, so a slow lower send does not hold up other senders.
  return lower_.send(Bytes(buffer, static_cast<std::size_t>(length)));
}

void SrtpTransport::receive(Bytes packet) {
  PacketClass kind = classify_packet(packet);
  // receive_buffer_ is shared and unlocked, which is why receive() must stay on the network
  // thread; oversized datagrams are dropped.
  if ((kind != PacketClass::rtp && kind != PacketClass::rtcp) || packet.size() > receive_buffer_.size()) return;
  std::memcpy(receive_buffer_.data(), packet.data(), packet.size());
  int length = static_cast<int>(packet.size());
  srtp_err_status_t status = kind == PacketClass::rtp ? srtp_unprotect(inbound_, receive_buffer_.data(), &length)
                                                      : srtp_unprotect_rtcp(inbound_, receive_buffer_.data(), &length);
  if (status != srtp_err_status_ok) {
    // Replays of packets we already have, and anything forged or garbled: dropped.
    ++counters_.unprotect_failures;
    return;
  }
  // Points into receive_buffer_ and is only valid until the next receive(): a callback that keeps
  // the packet must copy it.
  Bytes plain(receive_buffer_.data(), static_cast<std::size_t>(length));
  if (kind == PacketClass::rtp) {
    if (callbacks_.on_rtp) callbacks_.on_rtp(plain);
  } else if (callbacks_.on_rtcp) {
    callbacks_.on_rtcp(plain);
  }
}

}  // namespace molvex_platform::webrtc
