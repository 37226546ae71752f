/*
 * Keys two SRTP transports over an in-memory wire on one network thread, sends from `a`, and feeds
 * the captured protected packets to `b` by hand, so tests can reorder, hold back, replay or forge
 * them; each case runs once per profile. Every touch of a transport goes through `thread_.call`,
 * the thread the wires were made on. The last test checks how packets are classified by their
 * bytes.
 */
#include "platform/webrtc/impl/srtp_transport.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/impl/demux.hpp"
#include "tests/platform/webrtc/memory_link.hpp"

namespace molvex_platform::webrtc {
namespace {

using testing::MemoryEnd;

// A 52-byte RTP packet: a 12-byte header (version 2, payload type 102, sequence `seq`, timestamp
// 1, `ssrc`) and 40 payload bytes that follow `seq`, so different sequence numbers carry different
// payloads.
std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ssrc = 0x11223344) {
  std::vector<std::uint8_t> p{0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1,
                              static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                              static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
  return p;
}

// A receiver report with no blocks: the smallest valid RTCP packet.
std::vector<std::uint8_t> receiver_report() { return {0x80, 201, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD}; }

class SrtpPair : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    SrtpKeying keying;
    keying.profile = GetParam();
    // 60 bytes is two 16-byte keys and two 14-byte salts; 56 fits GCM's 12-byte salts. Both ends
    // get the same bytes and differ only in `local_is_client`.
    keying.material.resize(GetParam() == SrtpProfile::aes128_cm_sha1_80 ? 60 : 56);
    for (std::size_t i = 0; i < keying.material.size(); ++i) keying.material[i] = static_cast<std::uint8_t>(i * 7 + 3);
    thread_.call([&] {
      a_wire_ = std::make_unique<MemoryEnd>(thread_);
      b_wire_ = std::make_unique<MemoryEnd>(thread_);
      a_wire_->connect(b_wire_.get());
      b_wire_->connect(a_wire_.get());
      std::string error;
      keying.local_is_client = true;
      // `a` only sends, so it gets no receive callbacks.
      a_ = SrtpTransport::create(*a_wire_, keying, {}, error);
      keying.local_is_client = false;
      b_ = SrtpTransport::create(*b_wire_, keying,
                                 {[this](Bytes p) { rtp_in_.emplace_back(p.begin(), p.end()); },
                                  [this](Bytes p) { rtcp_in_.emplace_back(p.begin(), p.end()); }},
                                 error);
      ASSERT_TRUE(a_ && b_) << error;
      // Keep what went over the wire so tests can replay, hold back or reorder it.
      b_wire_->set_receiver([this](Bytes p) { wire_.emplace_back(p.begin(), p.end()); });
    });
  }
  void TearDown() override {
    thread_.call([&] {
      a_.reset();
      b_.reset();
    });
  }
  // Sends `packets` from a; returns their protected forms as they crossed the wire.
  std::vector<std::vector<std::uint8_t>> send_all(const std::vector<std::vector<std::uint8_t>>& packets) {
    thread_.call([&] {
      for (const auto& p : packets) EXPECT_TRUE(a_->send(p));
    });
    std::vector<std::vector<std::uint8_t>> out;
    // Swapping empties `wire_`, so each call returns only the packets it sent.
    thread_.call([&] { out.swap(wire_); });
    return out;
  }
  void receive(const std::vector<std::uint8_t>& p) {
    thread_.call([&] { b_->receive(p); });
  }

  NetworkThread thread_{"test-srtp"};
  std::unique_ptr<MemoryEnd> a_wire_, b_wire_;
  std::unique_ptr<SrtpTransport> a_, b_;
  std::vector<std::vector<std::uint8_t>> wire_, rtp_in_, rtcp_in_;
};

TEST_P(SrtpPair, RtpAndRtcpRoundTripEncrypted) {
  auto wire = send_all({rtp(1), receiver_report()});
  ASSERT_EQ(wire.size(), 2u);
  // The header stays readable after protection, so the protected report still classifies as RTCP.
  EXPECT_NE(wire[0], rtp(1));
  EXPECT_EQ(classify_packet(wire[1]), PacketClass::rtcp);
  for (auto& p : wire) receive(p);
  ASSERT_EQ(rtp_in_.size(), 1u);
  EXPECT_EQ(rtp_in_[0], rtp(1));
  ASSERT_EQ(rtcp_in_.size(), 1u);
  EXPECT_EQ(rtcp_in_[0], receiver_report());
}

TEST_P(SrtpPair, ResendsAndLateArrivalsWithinTheWindowAreAccepted) {
  // Packet 10 is held back while 3000 later ones arrive: a 128-packet window would refuse it.
  std::vector<std::vector<std::uint8_t>> plain;
  for (std::uint16_t s = 10; s < 3010; ++s) plain.push_back(rtp(s));
  auto wire = send_all(plain);
  // Delivers sequences 11 to 3009 in order, then 10 last.
  for (std::size_t i = 1; i < wire.size(); ++i) receive(wire[i]);
  receive(wire[0]);
  EXPECT_EQ(rtp_in_.size(), 3000u);
  EXPECT_EQ(rtp_in_.back(), rtp(10));
  // A NACK resend protects the same sequence number again (allow_repeat_tx)...
  auto resend = send_all({rtp(10)});
  ASSERT_EQ(resend.size(), 1u);
  // ...and a second copy of something already received is a replay.
  receive(resend[0]);
  receive(wire[5]);
  EXPECT_EQ(rtp_in_.size(), 3000u);
  // Two refusals: the resend of 10 and `wire[5]`, which is sequence 15 again.
  EXPECT_EQ(b_->counters().unprotect_failures, 2u);
}

TEST_P(SrtpPair, ForgedAndMalformedPacketsAreDropped) {
  auto wire = send_all({rtp(7)});
  std::vector<std::uint8_t> flipped = wire[0];
  // Byte 20 lies in the encrypted payload, so flipping one bit breaks the authentication tag.
  flipped[20] ^= 1;
  // 14 bytes: the RTP header plus two bytes, too short to hold a tag.
  std::vector<std::uint8_t> truncated(wire[0].begin(), wire[0].begin() + 14);
  std::vector<std::uint8_t> stunlike{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // `rtp(8)` is unprotected plaintext, so it cannot authenticate.
  for (const auto& bad : {flipped, truncated, stunlike, std::vector<std::uint8_t>{0x80}, rtp(8)}) receive(bad);
  EXPECT_TRUE(rtp_in_.empty());
  // The genuine packet is still accepted after the forgeries, so they did not mark sequence 7 as
  // seen.
  receive(wire[0]);
  EXPECT_EQ(rtp_in_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpPair,
                         ::testing::Values(SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm));

TEST(Demux, ClassifiesByFirstByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PacketClass want;
  } cases[] = {
      {{0x00, 0x01, 0, 0}, PacketClass::stun},
      {{3}, PacketClass::stun},
      {{19, 0}, PacketClass::unknown},  // ZRTP
      {{20, 0xFE, 0xFD}, PacketClass::dtls},
      {{63}, PacketClass::dtls},
      {{64, 0}, PacketClass::unknown},  // TURN channel
      {rtp(1), PacketClass::rtp},
      {receiver_report(), PacketClass::rtcp},
      {{0x80, 200, 0, 6}, PacketClass::unknown},  // RTCP shorter than its header
      {{0x80, 102, 0, 1}, PacketClass::unknown},  // RTP shorter than its header
      {{0xC0, 0}, PacketClass::unknown},
      {{}, PacketClass::unknown},
  };
  // Prints the first byte, or -1 for the empty case, to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(classify_packet(c.bytes), c.want) << int(c.bytes.empty() ? -1 : c.bytes[0]);
}

}  // namespace
}  // namespace molvex_platform::webrtc
