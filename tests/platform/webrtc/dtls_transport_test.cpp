#include "platform/webrtc/impl/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/webrtc/impl/demux.hpp"
#include "platform/webrtc/impl/srtp_transport.hpp"
#include "tests/platform/webrtc/memory_link.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::MemoryEnd;

struct Side {
  std::shared_ptr<const Certificate> cert = Certificate::generate();
  std::unique_ptr<MemoryEnd> wire;
  std::unique_ptr<DtlsTransport> dtls;
  std::vector<DtlsState> states;
  std::optional<SrtpKeying> keys;
  bool got_keys = false;
  std::vector<std::vector<std::uint8_t>> data;
};

// Two DTLS ends over a memory link. Each side's verifier accepts `expected` (the other side's real
// fingerprint unless a test swaps it).
class DtlsPair : public ::testing::Test {
 protected:
  void build(std::string client_expects, std::string server_expects) {
    thread_.call([&] {
      for (Side* s : {&client_, &server_}) s->wire = std::make_unique<MemoryEnd>(thread_);
      client_.wire->connect(server_.wire.get());
      server_.wire->connect(client_.wire.get());
      make(client_, DtlsRole::client, client_expects);
      make(server_, DtlsRole::server, server_expects);
    });
  }
  void make(Side& s, DtlsRole role, std::string expects) {
    DtlsCallbacks cb;
    cb.on_state = [&s](DtlsState st) { s.states.push_back(st); };
    cb.on_keys = [&s](const std::optional<SrtpKeying>& k) {
      s.keys = k;
      s.got_keys = true;
    };
    cb.on_data = [&s](Bytes b) { s.data.emplace_back(b.begin(), b.end()); };
    auto verifier = [expects](std::string_view fp) { return fp == expects; };
    s.dtls = std::make_unique<DtlsTransport>(thread_, *s.wire, s.cert, role, verifier, cb);
    s.wire->set_receiver([&s](Bytes b) {
      if (classify_packet(b) == PacketClass::dtls) s.dtls->receive(b);
    });
  }
  void start() {
    thread_.call([&] { client_.dtls->start(5000); });
  }
  DtlsState state(Side& s) {
    return *thread_.call([&] { return s.dtls->state(); });
  }
  bool wait_until(Side& s, DtlsState want, std::chrono::milliseconds limit = 8s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (state(s) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void TearDown() override {
    thread_.call([&] {
      client_.dtls.reset();
      server_.dtls.reset();
    });
  }

  NetworkThread thread_{"test-dtls"};
  Side client_, server_;
};

TEST_F(DtlsPair, HandshakeExportsMatchingSrtpKeysAndCarriesData) {
  build(server_.cert->fingerprint(), client_.cert->fingerprint());
  start();
  ASSERT_TRUE(wait_until(client_, DtlsState::connected));
  ASSERT_TRUE(wait_until(server_, DtlsState::connected));
  thread_.call([&] {
    ASSERT_TRUE(client_.keys && server_.keys);
    EXPECT_EQ(client_.keys->material, server_.keys->material);
    EXPECT_EQ(client_.keys->profile, SrtpProfile::aead_aes_128_gcm);  // our first preference
    EXPECT_TRUE(client_.keys->local_is_client);
    EXPECT_FALSE(server_.keys->local_is_client);
    EXPECT_EQ(server_.dtls->peer_fingerprint(), client_.cert->fingerprint());
    EXPECT_TRUE(client_.dtls->send(std::vector<std::uint8_t>{1, 2, 3}));
    // A record far larger than a packet: delivered as one piece, not cut at a read buffer's size.
    std::vector<std::uint8_t> big(16000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(client_.dtls->send(big));
  });
  ASSERT_TRUE(thread_.call([&] { return true; }));  // lets the records cross
  thread_.call([&] {
    ASSERT_EQ(server_.data.size(), 2u);
    EXPECT_EQ(server_.data[0], (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_EQ(server_.data[1].size(), 16000u);
    EXPECT_EQ(server_.data[1][15999], static_cast<std::uint8_t>(15999 * 7));
  });
}

TEST_F(DtlsPair, FingerprintMismatchFailsBeforeAnyKeys) {
  // The server expects a fingerprint that is not the client's (a swapped description).
  auto other = Certificate::generate();
  build(server_.cert->fingerprint(), other->fingerprint());
  start();
  ASSERT_TRUE(wait_until(server_, DtlsState::failed));
  // The server's alert travels in the clear, which anyone could forge: the client drops it and
  // fails at its handshake deadline (5 s here).
  ASSERT_TRUE(wait_until(client_, DtlsState::failed));
  thread_.call([&] {
    EXPECT_FALSE(server_.got_keys);
    EXPECT_FALSE(client_.got_keys);
    EXPECT_FALSE(client_.dtls->send(std::vector<std::uint8_t>{1}));
  });
}

TEST_F(DtlsPair, ALostClientHelloIsSentAgainWithinAFractionOfASecond) {
  build(server_.cert->fingerprint(), client_.cert->fingerprint());
  // The peer's DTLS server is not ready for the first three ClientHellos. OpenSSL's own timer
  // (1 s, doubling) would send the fourth after 7 s, past the 5 s handshake limit of start().
  int dropped = 0;
  thread_.call([&] {
    client_.wire->tamper = [&](std::vector<std::uint8_t>& datagram) {
      if (dropped < 3) {
        ++dropped;
        datagram.clear();
      }
    };
  });
  start();
  ASSERT_TRUE(wait_until(client_, DtlsState::connected));
  ASSERT_TRUE(wait_until(server_, DtlsState::connected));
  thread_.call([&] { EXPECT_EQ(dropped, 3); });
}

TEST_F(DtlsPair, ClientRejectsAServerWithTheWrongFingerprint) {
  auto other = Certificate::generate();
  build(other->fingerprint(), client_.cert->fingerprint());
  start();
  ASSERT_TRUE(wait_until(client_, DtlsState::failed));
  thread_.call([&] { EXPECT_FALSE(client_.got_keys); });
}

TEST_F(DtlsPair, TruncatedAndGarbledRecordsAreDroppedWithoutHarm) {
  build(server_.cert->fingerprint(), client_.cert->fingerprint());
  bool garble = false;
  // Before each real datagram the server sees a truncated copy of it and a two-byte stub; once
  // connected, encrypted records arrive with flipped bytes first. None may end the connection.
  thread_.call([&] {
    client_.wire->set_receiver([&](Bytes b) { client_.dtls->receive(b); });
    server_.wire->set_receiver([&](Bytes b) {
      std::vector<std::uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2));
      server_.dtls->receive(cut);
      server_.dtls->receive(std::vector<std::uint8_t>{22, 0xFE});
      if (garble) {
        std::vector<std::uint8_t> flipped(b.begin(), b.end());
        for (std::size_t i = 13; i < flipped.size(); i += 3) flipped[i] ^= 0x5A;
        server_.dtls->receive(flipped);
      }
      server_.dtls->receive(b);
    });
  });
  start();
  ASSERT_TRUE(wait_until(client_, DtlsState::connected));
  ASSERT_TRUE(wait_until(server_, DtlsState::connected));
  thread_.call([&] {
    garble = true;
    client_.dtls->send(std::vector<std::uint8_t>{7, 7});
  });
  thread_.call([&] {
    EXPECT_EQ(server_.dtls->state(), DtlsState::connected);
    ASSERT_EQ(server_.data.size(), 1u);
    EXPECT_EQ(server_.data[0], (std::vector<std::uint8_t>{7, 7}));
  });
}

// After the handshake, records anyone on the path can forge: epoch 1 with bodies too short for the
// cipher's nonce and tag, an epoch-1 alert of two bytes, a wrong epoch, a body of noise, a header
// whose length lies. Each is dropped on either side and data still flows both ways.
TEST_F(DtlsPair, ForgedRecordsAfterTheHandshakeAreDropped) {
  build(server_.cert->fingerprint(), client_.cert->fingerprint());
  start();
  ASSERT_TRUE(wait_until(client_, DtlsState::connected));
  ASSERT_TRUE(wait_until(server_, DtlsState::connected));
  auto record = [](std::uint8_t type, std::uint16_t epoch, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> r{type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8),
                                static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0x30, 0x39,
                                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  const std::vector<std::uint8_t> noise(40, 0xA5);
  const std::vector<std::vector<std::uint8_t>> forged = {
      record(23, 1, {}),                                  // application data, empty body
      record(23, 1, {0x02, 0x28}),                        // application data, two bytes
      record(21, 1, {0x02, 0x28}),                        // alert, two bytes
      record(21, 1, std::vector<std::uint8_t>(23, 0x01)),  // one byte short of nonce and tag
      record(21, 0, {0x02, 0x28}),                        // a plaintext fatal alert
      record(21, 2, {0x02, 0x28}),                        // an epoch that never comes
      record(23, 1, noise),                               // long enough, fails its tag
      record(22, 1, noise),                               // a handshake record, fails its tag
  };
  std::vector<std::uint8_t> lying = record(23, 1, {0x02, 0x28});
  lying[12] = 0x40;  // claims 64 bytes
  for (Side* side : {&server_, &client_}) {
    thread_.call([&] {
      for (const auto& r : forged) side->dtls->receive(r);
      side->dtls->receive(lying);
      // Several records in one datagram, the first forged.
      std::vector<std::uint8_t> both = forged[1];
      both.insert(both.end(), forged[2].begin(), forged[2].end());
      side->dtls->receive(both);
    });
    ASSERT_EQ(state(*side), DtlsState::connected) << (side == &server_ ? "server" : "client");
  }
  thread_.call([&] {
    EXPECT_TRUE(client_.dtls->send(std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(server_.dtls->send(std::vector<std::uint8_t>{3, 4}));
  });
  thread_.call([&] {
    EXPECT_EQ(client_.dtls->state(), DtlsState::connected);
    EXPECT_EQ(server_.dtls->state(), DtlsState::connected);
    EXPECT_EQ(server_.data, (std::vector<std::vector<std::uint8_t>>{{1, 2}}));
    EXPECT_EQ(client_.data, (std::vector<std::vector<std::uint8_t>>{{3, 4}}));
  });
}

TEST_F(DtlsPair, CloseSendsCloseNotify) {
  build(server_.cert->fingerprint(), client_.cert->fingerprint());
  start();
  ASSERT_TRUE(wait_until(server_, DtlsState::connected));
  ASSERT_TRUE(wait_until(client_, DtlsState::connected));
  thread_.call([&] { client_.dtls->close(); });
  EXPECT_TRUE(wait_until(server_, DtlsState::closed));
}

TEST(Certificate, FingerprintIsUpperCaseSha256Hex) {
  auto cert = Certificate::generate();
  ASSERT_TRUE(cert);
  const std::string& fp = cert->fingerprint();
  ASSERT_EQ(fp.size(), 32u * 3 - 1);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':');
    } else {
      EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
    }
  }
  EXPECT_NE(fp, Certificate::generate()->fingerprint());
}

}  // namespace
}  // namespace molvex_platform::webrtc

namespace molvex_platform::webrtc {
namespace {

// Random datagrams, from a fixed seed, at a DTLS server and at SRTP: bytes that look like each
// layer's own (right first byte, plausible headers) as well as noise. Nothing may crash or leak
// (the sanitizers watch) and nothing may come out as data.
TEST(TransportNoise, RandomDatagramsAreDroppedByDtlsAndSrtp) {
  NetworkThread thread("test-noise");
  auto cert = Certificate::generate();
  std::mt19937 random(20261213);
  auto noise = [&](std::uint8_t first, std::size_t max_size) {
    std::vector<std::uint8_t> p(1 + random() % max_size);
    for (auto& b : p) b = static_cast<std::uint8_t>(random());
    p[0] = first;
    if (p.size() > 2 && random() % 2) {  // a DTLS 1.2 record header with a length that may lie
      p[1] = 0xFE;
      p[2] = 0xFD;
    }
    return p;
  };
  thread.call([&] {
    testing::MemoryEnd lower(thread);
    int delivered = 0;
    DtlsCallbacks dtls_callbacks;
    dtls_callbacks.on_data = [&](Bytes) { ++delivered; };
    DtlsTransport dtls(thread, lower, cert, DtlsRole::server, [](std::string_view) { return true; }, dtls_callbacks);
    SrtpKeying keying;
    keying.material.assign(60, 0x42);
    std::string error;
    auto srtp = SrtpTransport::create(lower, keying, {[&](Bytes) { ++delivered; }, [&](Bytes) { ++delivered; }}, error);
    ASSERT_TRUE(srtp) << error;
    for (int i = 0; i < 3000; ++i) {
      dtls.receive(noise(static_cast<std::uint8_t>(20 + random() % 44), 300));
      srtp->receive(noise(static_cast<std::uint8_t>(0x80 | random() % 64), 300));
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_GT(srtp->counters().unprotect_failures, 2500u);  // the rest were too short to try
  });
}

}  // namespace
}  // namespace molvex_platform::webrtc
