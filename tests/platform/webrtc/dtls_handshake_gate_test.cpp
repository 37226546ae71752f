#include "platform/webrtc/impl/dtls_handshake_gate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/platform/webrtc/dtls_forgeries.hpp"

namespace molvex_platform::webrtc {
namespace {

using testing::Datagram;
using testing::dtls_record;
using testing::handshake_fragment;

Datagram bytes(std::initializer_list<int> values) {
  Datagram out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
Datagram operator+(Datagram a, const Datagram& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Datagram zeros(std::size_t n) { return Datagram(n, 0); }

// Minimal bodies of each message that travels in the clear, laid out as RFC 5246 and 8422 say.
Datagram client_hello(bool extensions) {
  Datagram b = bytes({0xFE, 0xFD}) + zeros(32) + bytes({0}) + bytes({0}) + bytes({0, 2, 0xC0, 0x2B}) + bytes({1, 0});
  if (extensions) b = b + bytes({0, 5, 0, 23, 0, 1, 0});  // one extension of one byte
  return b;
}
Datagram server_hello() { return bytes({0xFE, 0xFD}) + zeros(32) + bytes({0, 0xC0, 0x2B, 0}); }
Datagram certificate() { return bytes({0, 0, 7, 0, 0, 4, 0x30, 2, 0, 0}); }
Datagram server_key_exchange() { return bytes({3, 0, 23, 2, 4, 1, 4, 3, 0, 2, 9, 9}); }
Datagram certificate_request() { return bytes({1, 64, 0, 2, 4, 3, 0, 0}); }
Datagram certificate_verify() { return bytes({4, 3, 0, 3, 1, 2, 3}); }
Datagram client_key_exchange() { return bytes({2, 4, 1}); }

TEST(DtlsMessageShape, WholeMessagesPassAndAnyLengthThatDoesNotAddUpFails) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Datagram body;
    bool fits;
  };
  const Datagram hello = server_hello();
  Datagram long_hello = client_hello(true);
  long_hello[long_hello.size() - 1] = 0;  // fine: the extension's byte
  Datagram bad_extensions = client_hello(true);
  bad_extensions[bad_extensions.size() - 6] = 6;  // the block claims one byte more than there is
  const std::vector<Case> cases = {
      {"ClientHello without extensions", 1, client_hello(false), true},
      {"ClientHello with extensions", 1, long_hello, true},
      {"ClientHello whose extension block lies", 1, bad_extensions, false},
      {"ClientHello with an odd cipher list", 1, bytes({0xFE, 0xFD}) + zeros(32) + bytes({0, 0, 0, 1, 0xC0, 1, 0}), false},
      {"ClientHello with a byte too many", 1, client_hello(false) + bytes({0}), false},
      {"ServerHello", 2, server_hello(), true},
      {"ServerHello cut short", 2, Datagram(hello.begin(), hello.end() - 1), false},
      {"HelloVerifyRequest", 3, bytes({0xFE, 0xFF, 2, 7, 7}), true},
      {"HelloVerifyRequest with a short cookie", 3, bytes({0xFE, 0xFF, 3, 7, 7}), false},
      {"Certificate", 11, certificate(), true},
      {"Certificate that is not DER", 11, bytes({0, 0, 7, 0, 0, 4, 0x31, 2, 0, 0}), false},
      {"empty Certificate list", 11, bytes({0, 0, 0}), true},
      {"ServerKeyExchange", 12, server_key_exchange(), true},
      {"ServerKeyExchange with explicit curve", 12, bytes({1}) + server_key_exchange(), false},
      {"CertificateRequest", 13, certificate_request(), true},
      {"CertificateRequest with a lying authority list", 13, bytes({1, 64, 0, 2, 4, 3, 0, 3, 0, 1}), false},
      {"ServerHelloDone", 14, {}, true},
      {"ServerHelloDone with bytes", 14, bytes({0}), false},
      {"CertificateVerify", 15, certificate_verify(), true},
      {"ClientKeyExchange", 16, client_key_exchange(), true},
      {"ClientKeyExchange with an empty point", 16, bytes({0}), false},
      {"Finished, never in the clear", 20, zeros(12), false},
      {"HelloRequest", 0, {}, false},
      {"NewSessionTicket", 4, zeros(10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(well_formed_message(c.type, c.body), c.fits) << c.name;
}

TEST(DtlsRecords, SplitStopsWhereALengthLiesAndFragmentsMustFitRecordAndMessage) {
  Datagram two = dtls_record(22, 0, 1, bytes({1, 2})) + dtls_record(23, 1, 2, zeros(30));
  auto split = split_records(two);
  ASSERT_EQ(split.records.size(), 2u);
  EXPECT_FALSE(split.rest_unread);
  EXPECT_EQ(split.records[1].epoch, 1);
  EXPECT_EQ(split.records[1].sequence, 2u);
  EXPECT_EQ(split.records[1].body.size(), 30u);
  Datagram lying = two;
  lying[two.size() - 30 - 1] = 31;  // the second record claims a byte more than there is
  split = split_records(lying);
  EXPECT_EQ(split.records.size(), 1u);
  EXPECT_TRUE(split.rest_unread);

  const Datagram piece = zeros(10);
  EXPECT_TRUE(split_fragments(handshake_fragment(11, 10, 1, 0, piece), 1000));
  EXPECT_TRUE(split_fragments(handshake_fragment(11, 30, 1, 20, piece), 1000));
  EXPECT_FALSE(split_fragments(handshake_fragment(11, 29, 1, 20, piece), 1000));  // past its message's end
  EXPECT_FALSE(split_fragments(handshake_fragment(11, 2000, 1, 0, piece), 1000));  // a message too large
  Datagram cut = handshake_fragment(11, 10, 1, 0, piece);
  cut.pop_back();  // the fragment runs past its record
  EXPECT_FALSE(split_fragments(cut, 1000));
  EXPECT_FALSE(split_fragments(handshake_fragment(11, 10, 1, 0, piece) + bytes({1, 2, 3}), 1000));  // a header cut short
  auto both = split_fragments(handshake_fragment(11, 10, 1, 0, piece) + handshake_fragment(16, 3, 2, 0, bytes({2, 4, 1})), 1000);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].type, 16);
  EXPECT_EQ((*both)[1].message_seq, 2);
}

// Proofs that hold for every message: for what is not about which variant a signature covers.
FlightProofs lenient() {
  FlightProofs p;
  p.certificate_matches = [](Bytes) { return true; };
  p.server_key_exchange_signed = [](Bytes, Bytes, Bytes) { return true; };
  p.certificate_verify_signed = [](std::uint16_t, Bytes, Bytes, Bytes) { return true; };
  return p;
}

// The rest of the client's flight after its Certificate (message_seq 1): ClientKeyExchange and
// CertificateVerify, each a record of its own.
std::vector<Datagram> rest_of_client_flight() {
  return {dtls_record(22, 0, 20, handshake_fragment(16, 3, 2, 0, client_key_exchange())),
          dtls_record(22, 0, 21, handshake_fragment(15, 7, 3, 0, certificate_verify()))};
}

// The gate's view of a server that has sent its flight and waits for the client's Certificate.
HandshakeExpectation server_awaits_certificate() {
  HandshakeExpectation e;
  e.next_message_seq = 1;
  e.message_types = {dtls_message::certificate};
  e.shortest_sealed = 24;
  return e;
}

struct Fed {
  std::uint8_t type;
  std::uint64_t record_seq;
  std::uint16_t message_seq;
  Datagram body;  // the message's bytes, without its header
};

// Reads what the gate hands OpenSSL: plaintext records, each one whole message fragment.
std::vector<Fed> read_fed(const Datagram& run) {
  std::vector<Fed> out;
  for (const auto& record : split_records(run).records) {
    if (record.type != dtls_content::handshake) {
      out.push_back({record.type, record.sequence, 0, Datagram(record.body.begin(), record.body.end())});
      continue;
    }
    auto fragments = split_fragments(record.body, 1 << 20);
    if (!fragments) continue;
    for (const auto& f : *fragments) out.push_back({f.type, record.sequence, f.message_seq, Datagram(f.bytes.begin(), f.bytes.end())});
  }
  return out;
}

DtlsRecord view(const Datagram& datagram) { return split_records(datagram).records.at(0); }

// Each offer its own datagram, numbered from 1.
GateVerdict offer(DtlsHandshakeGate& gate, const Datagram& datagram, const HandshakeExpectation& now) {
  static std::uint64_t number = 0;
  return gate.offer(view(datagram), now, ++number);
}

TEST(DtlsHandshakeGate, PiecesThatDisagreeAreKeptApartAndTheGenuineMessageIsReadWhole) {
  DtlsHandshakeGate gate(true, lenient());
  const auto now = server_awaits_certificate();
  const Datagram cert = certificate();
  const Datagram first(cert.begin(), cert.begin() + 4), rest(cert.begin() + 4, cert.end());
  Datagram forged = first;
  forged[0] ^= 0xFF;
  // A forged first piece, then the genuine pieces in reverse order under far-apart record numbers.
  Datagram r1 = dtls_record(22, 0, 0xFFFFFF, handshake_fragment(11, 10, 1, 0, forged));
  Datagram r2 = dtls_record(22, 0, 7, handshake_fragment(11, 10, 1, 4, rest));
  Datagram r3 = dtls_record(22, 0, 6, handshake_fragment(11, 10, 1, 0, first));
  for (const Datagram* r : {&r1, &r2}) {
    offer(gate, *r, now);
    EXPECT_TRUE(gate.next(now).empty()) << "nothing whole yet";
  }
  for (const Datagram& r : rest_of_client_flight()) {
    offer(gate, r, now);
    EXPECT_TRUE(gate.next(now).empty()) << "nothing whole yet";
  }
  offer(gate, r3, now);
  auto fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].type, 11);
  EXPECT_EQ(fed[0].message_seq, 1);
  EXPECT_EQ(fed[0].body, cert);
  EXPECT_EQ(fed[0].record_seq, 0u) << "our own record numbers, from 0";
}

TEST(DtlsHandshakeGate, ALaterMessageWaitsItsTurnAndOnlyAnExpectedWellFormedOneIsRead) {
  DtlsHandshakeGate gate(true, lenient());
  auto now = server_awaits_certificate();
  // The client's flight with its Certificate lost: CKE and CV wait; a forged CKE at the same place
  // that does not parse comes first.
  offer(gate, dtls_record(22, 0, 9, handshake_fragment(16, 1, 2, 0, bytes({7}))), now);
  offer(gate, dtls_record(22, 0, 10, handshake_fragment(16, 3, 2, 0, client_key_exchange())), now);
  offer(gate, dtls_record(22, 0, 11, handshake_fragment(15, 7, 3, 0, certificate_verify())), now);
  offer(gate, dtls_record(20, 0, 12, bytes({1})), now);
  EXPECT_TRUE(gate.next(now).empty());
  offer(gate, dtls_record(22, 0, 13, handshake_fragment(11, 10, 1, 0, certificate())), now);
  ASSERT_EQ(read_fed(gate.next(now)).at(0).type, 11);
  now.next_message_seq = 2;
  now.message_types = {dtls_message::client_key_exchange};
  auto fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].body, client_key_exchange()) << "the forged one that does not parse is dropped";
  EXPECT_EQ(fed[0].record_seq, 1u);
  now.next_message_seq = 3;
  now.message_types = {dtls_message::client_key_exchange};  // a state that does not take a CertificateVerify
  EXPECT_TRUE(gate.next(now).empty());
  EXPECT_GE(gate.dropped(), 2u);
  // The ChangeCipherSpec waited for its place.
  now.message_types = {};
  now.change_cipher_spec = true;
  fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].type, dtls_content::change_cipher_spec);
  EXPECT_TRUE(gate.next(now).empty()) << "read once";
}

TEST(DtlsHandshakeGate, SealedRecordsWaitForThePeersKeysAndAlertsAndOddTypesAreDropped) {
  DtlsHandshakeGate gate(false, lenient());
  HandshakeExpectation now;
  now.next_message_seq = 5;
  EXPECT_FALSE(offer(gate, dtls_record(22, 1, 1, zeros(40)), now).fatal_alert);  // no suite yet
  now.shortest_sealed = 24;
  offer(gate, dtls_record(22, 1, 2, zeros(23)), now);  // too short to open
  offer(gate, dtls_record(22, 1, 3, zeros(40)), now);
  offer(gate, dtls_record(23, 1, 4, zeros(30)), now);
  EXPECT_TRUE(offer(gate, dtls_record(21, 0, 5, bytes({2, 40})), now).fatal_alert);
  offer(gate, dtls_record(24, 0, 6, zeros(20)), now);
  offer(gate, dtls_record(25, 0, 7, zeros(20)), now);
  offer(gate, dtls_record(22, 2, 8, zeros(40)), now);
  EXPECT_TRUE(gate.next(now).empty());
  EXPECT_EQ(gate.dropped(), 6u);
  now.reads_epoch_1 = true;
  const Datagram run = gate.next(now);
  auto split = split_records(run);
  ASSERT_EQ(split.records.size(), 2u);
  EXPECT_EQ(split.records[0].sequence, 3u) << "sealed records keep their own numbers";
  EXPECT_EQ(split.records[1].type, 23);
}

TEST(DtlsHandshakeGate, AMessageTheStateHasReadAlreadyIsReportedAsRepeated) {
  DtlsHandshakeGate gate(true, lenient());
  auto now = server_awaits_certificate();
  now.next_message_seq = 3;
  auto verdict = offer(gate,
                       dtls_record(22, 0, 1, handshake_fragment(11, 10, 1, 0, certificate()) +
                                                 handshake_fragment(16, 3, 2, 0, client_key_exchange())),
                       now);
  ASSERT_TRUE(verdict.repeated_seq);
  EXPECT_EQ(*verdict.repeated_seq, 1);
  EXPECT_EQ(gate.dropped(), 0u);
  EXPECT_EQ(gate.held_bytes(), 0u);
}

// A flood of forged pieces stays within the bounds and does not keep the genuine message out.
TEST(DtlsHandshakeGate, AFloodOfForgedPiecesIsBoundedAndTheGenuineMessageStillPasses) {
  DtlsHandshakeGate gate(true, lenient());
  const auto now = server_awaits_certificate();
  for (std::uint32_t i = 0; i < 600; ++i) {
    const auto seq = static_cast<std::uint16_t>(1 + i % 10);
    offer(gate, dtls_record(22, 0, i, handshake_fragment(11, 60000 - i, seq, 0, zeros(100))), now);
    ASSERT_LE(gate.held_bytes(), DtlsHandshakeGate::kMaxHeldBytes);
  }
  offer(gate, dtls_record(22, 0, 5000, handshake_fragment(11, 10, 1, 0, certificate())), now);
  for (const Datagram& r : rest_of_client_flight()) offer(gate, r, now);
  auto fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].body, certificate());
}

// A message larger than a plaintext record holds goes to OpenSSL as fragments of one message.
TEST(DtlsHandshakeGate, ALargeMessageIsReadInRecordsOfAtMostTwoToTheFourteen) {
  DtlsHandshakeGate gate(true, lenient());
  const auto now = server_awaits_certificate();
  Datagram cert = bytes({0, 0x9C, 0x43, 0, 0x9C, 0x40, 0x30}) + zeros(40000 - 1);  // one 40000-byte certificate
  for (std::size_t offset = 0; offset < cert.size(); offset += 1000) {
    Datagram piece(cert.begin() + static_cast<std::ptrdiff_t>(offset),
                   cert.begin() + static_cast<std::ptrdiff_t>(std::min(cert.size(), offset + 1000)));
    offer(gate,
          dtls_record(22, 0, offset,
                      handshake_fragment(11, static_cast<std::uint32_t>(cert.size()), 1, static_cast<std::uint32_t>(offset), piece)),
          now);
  }
  for (const Datagram& r : rest_of_client_flight()) offer(gate, r, now);
  const Datagram run = gate.next(now);
  auto split = split_records(run);
  ASSERT_EQ(split.records.size(), 3u);
  Datagram joined;
  for (const auto& record : split.records) {
    EXPECT_LE(record.body.size(), 16384u);
    auto fragments = split_fragments(record.body, 1 << 20);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), 1u);
    EXPECT_EQ((*fragments)[0].offset, joined.size());
    joined.insert(joined.end(), (*fragments)[0].bytes.begin(), (*fragments)[0].bytes.end());
  }
  EXPECT_EQ(joined, cert);
}


// The server's flight as one datagram of records, from `record_seq` on (message_seq from 0).
Datagram server_flight(const Datagram& hello, const Datagram& cert, const Datagram& exchange, const Datagram& request) {
  return dtls_record(22, 0, 1, handshake_fragment(2, static_cast<std::uint32_t>(hello.size()), 0, 0, hello)) +
         dtls_record(22, 0, 2, handshake_fragment(11, static_cast<std::uint32_t>(cert.size()), 1, 0, cert)) +
         dtls_record(22, 0, 3, handshake_fragment(12, static_cast<std::uint32_t>(exchange.size()), 2, 0, exchange)) +
         dtls_record(22, 0, 4, handshake_fragment(13, static_cast<std::uint32_t>(request.size()), 3, 0, request)) +
         dtls_record(22, 0, 5, handshake_fragment(14, 0, 4, 0, {}));
}

// Offers every record of a datagram as one datagram.
GateVerdict offer_all(DtlsHandshakeGate& gate, const Datagram& datagram, const HandshakeExpectation& now,
                      std::uint64_t number) {
  GateVerdict last;
  for (const auto& record : split_records(datagram).records) last = gate.offer(record, now, number);
  return last;
}

// We are the client. Forged messages of the server's flight, well formed and sent before it (a
// ServerHello, a Certificate, a ServerKeyExchange, a CertificateRequest), never reach OpenSSL: the
// ServerHello waits for a Certificate the description names that signed a ServerKeyExchange over it,
// and the CertificateRequest that nothing signs comes from the datagram those came in.
TEST(DtlsHandshakeGate, AsClientOnlyTheFlightTheServersCertificateSignedIsRead) {
  const Datagram hello = server_hello(), cert = certificate(), exchange = server_key_exchange();
  const Datagram request = certificate_request();
  Datagram forged_hello = hello, forged_cert = cert, forged_exchange = exchange, forged_request = request;
  forged_hello[5] ^= 1;  // another random
  forged_cert[8] ^= 1;
  forged_exchange[6] ^= 1;
  forged_request[1] = 2;  // another certificate type
  FlightProofs proofs;
  proofs.certificate_matches = [&](Bytes c) { return Datagram(c.begin(), c.end()) == cert; };
  proofs.server_key_exchange_signed = [&](Bytes c, Bytes h, Bytes x) {
    return Datagram(c.begin(), c.end()) == cert && Datagram(h.begin(), h.end()) == hello &&
           Datagram(x.begin(), x.end()) == exchange;
  };
  for (bool genuine_first : {false, true}) {
    SCOPED_TRACE(genuine_first ? "the genuine flight first" : "the forgeries first");
    DtlsHandshakeGate gate(false, proofs);
    HandshakeExpectation now;
    now.message_types = {dtls_message::server_hello};
    now.hello_sent_after = 0;
    // The forgeries each in a datagram of its own, and as a flight of their own.
    const Datagram forgeries = server_flight(forged_hello, forged_cert, forged_exchange, forged_request);
    std::uint64_t number = 10;
    auto offer_forgeries = [&] {
      for (const auto& record : split_records(forgeries).records) {
        gate.offer(record, now, number++);
        if (!genuine_first) {
          EXPECT_TRUE(gate.next(now).empty());
        }
      }
      offer_all(gate, forgeries, now, number++);
      if (!genuine_first) {
        EXPECT_TRUE(gate.next(now).empty());
      }
    };
    if (!genuine_first) offer_forgeries();
    offer_all(gate, server_flight(hello, cert, exchange, request), now, number++);
    if (genuine_first) offer_forgeries();
    const std::vector<std::pair<std::uint8_t, Datagram>> expected = {
        {2, hello}, {11, cert}, {12, exchange}, {13, request}, {14, {}}};
    const std::vector<std::vector<std::uint8_t>> states = {{2}, {11}, {12}, {13, 14}, {14}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      now.next_message_seq = static_cast<std::uint16_t>(i);
      now.message_types = states[i];
      auto fed = read_fed(gate.next(now));
      ASSERT_EQ(fed.size(), 1u) << "message_seq " << i;
      EXPECT_EQ(fed[0].type, expected[i].first);
      EXPECT_EQ(fed[0].body, expected[i].second) << "message_seq " << i;
    }
  }
}

// We are the client, and the server sends each message in a datagram of its own (werift does): a
// forged CertificateRequest from before the signed messages is never read, one from after them is.
TEST(DtlsHandshakeGate, AsClientWhatNothingSignsIsNeverTakenFromBeforeTheProof) {
  const Datagram hello = server_hello(), cert = certificate(), exchange = server_key_exchange();
  const Datagram request = certificate_request();
  Datagram forged_request = request;
  forged_request[1] = 2;
  DtlsHandshakeGate gate(false, lenient());
  HandshakeExpectation now;
  now.hello_sent_after = 0;
  now.message_types = {dtls_message::server_hello};
  const Datagram flight = server_flight(hello, cert, exchange, request);
  const auto records = split_records(flight).records;
  gate.offer(view(dtls_record(22, 0, 9, handshake_fragment(13, 8, 3, 0, forged_request))), now, 1);
  for (std::size_t i = 0; i < records.size(); ++i) gate.offer(records[i], now, 2 + i);
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    now.next_message_seq = seq;
    now.message_types = {std::vector<std::uint8_t>{2, 11, 12}[seq]};
    ASSERT_EQ(read_fed(gate.next(now)).size(), 1u);
  }
  now.next_message_seq = 3;
  now.message_types = {13, 14};
  auto fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].body, request) << "the forged request came before the proof";
}

// We are the server: the client's Certificate, ClientKeyExchange and CertificateVerify are read only
// as the three its CertificateVerify signed; forged ones of each, well formed, wait for ever.
TEST(DtlsHandshakeGate, AsServerOnlyTheFlightTheClientsCertificateVerifySignedIsRead) {
  const Datagram cert = certificate(), exchange = client_key_exchange(), verify = certificate_verify();
  Datagram forged_cert = cert, forged_exchange = exchange, forged_verify = verify;
  forged_cert[8] ^= 1;
  forged_exchange[2] ^= 1;
  forged_verify[4] ^= 1;
  std::uint16_t proven_at = 0;
  FlightProofs proofs;
  proofs.certificate_matches = [&](Bytes c) { return Datagram(c.begin(), c.end()) == cert; };
  proofs.certificate_verify_signed = [&](std::uint16_t seq, Bytes c, Bytes x, Bytes v) {
    proven_at = seq;
    return Datagram(c.begin(), c.end()) == cert && Datagram(x.begin(), x.end()) == exchange &&
           Datagram(v.begin(), v.end()) == verify;
  };
  DtlsHandshakeGate gate(true, proofs);
  auto now = server_awaits_certificate();
  auto flight = [](const Datagram& c, const Datagram& x, const Datagram& v) {
    return dtls_record(22, 0, 7, handshake_fragment(11, static_cast<std::uint32_t>(c.size()), 1, 0, c)) +
           dtls_record(22, 0, 8, handshake_fragment(16, static_cast<std::uint32_t>(x.size()), 2, 0, x)) +
           dtls_record(22, 0, 9, handshake_fragment(15, static_cast<std::uint32_t>(v.size()), 3, 0, v));
  };
  offer_all(gate, flight(forged_cert, forged_exchange, forged_verify), now, 1);
  offer_all(gate, flight(cert, forged_exchange, forged_verify), now, 2);
  EXPECT_TRUE(gate.next(now).empty());
  offer_all(gate, flight(cert, exchange, verify), now, 3);
  const std::vector<std::pair<std::uint8_t, Datagram>> expected = {{11, cert}, {16, exchange}, {15, verify}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    now.next_message_seq = static_cast<std::uint16_t>(1 + i);
    now.message_types = {expected[i].first};
    auto fed = read_fed(gate.next(now));
    ASSERT_EQ(fed.size(), 1u) << "message_seq " << 1 + i;
    EXPECT_EQ(fed[0].body, expected[i].second);
  }
  EXPECT_EQ(proven_at, 1);
}

// Hellos are the transport's: a ClientHello (we are the server) is handed over whole and never read
// by OpenSSL from here; a HelloVerifyRequest (we are the client) is handed over only if it came after
// our first ClientHello left.
TEST(DtlsHandshakeGate, HellosGoToTheTransportAndARequestFromBeforeOurHelloIsDropped) {
  DtlsHandshakeGate server(true, lenient());
  HandshakeExpectation now;
  now.message_types = {dtls_message::client_hello};
  const Datagram hello = client_hello(true);
  auto verdict = server.offer(view(dtls_record(22, 0, 4, handshake_fragment(1, static_cast<std::uint32_t>(hello.size()), 0, 0, hello))), now, 1);
  ASSERT_EQ(verdict.hellos.size(), 1u);
  EXPECT_EQ(verdict.hellos[0].body, hello);
  EXPECT_EQ(verdict.hellos[0].record_seq, 4u);
  EXPECT_TRUE(server.next(now).empty());

  const Datagram request = bytes({0xFE, 0xFF, 2, 7, 7});
  const Datagram record = dtls_record(22, 0, 0, handshake_fragment(3, 5, 0, 0, request));
  DtlsHandshakeGate client(false, lenient());
  now.message_types = {dtls_message::server_hello};
  EXPECT_TRUE(client.offer(view(record), now, 1).hellos.empty()) << "no ClientHello of ours yet";
  now.hello_sent_after = 2;
  EXPECT_TRUE(client.offer(view(record), now, 2).hellos.empty()) << "came before our ClientHello";
  verdict = client.offer(view(record), now, 3);
  ASSERT_EQ(verdict.hellos.size(), 1u);
  EXPECT_EQ(verdict.hellos[0].body, request);
  EXPECT_TRUE(client.next(now).empty());
}


// A flight whose certificate the description does not name, but whose key signed it over our random,
// is the peer's own (with the wrong certificate, or a description someone changed): it is read, so
// that OpenSSL refuses the certificate at once and tells the peer, as it did before the proofs. A
// certificate the description names is tried first.
TEST(DtlsHandshakeGate, AFlightSignedByACertificateTheDescriptionDoesNotNameIsReadForOpenSslToRefuse) {
  const Datagram hello = server_hello(), exchange = server_key_exchange(), request = certificate_request();
  const Datagram wrong = certificate();
  int asked = 0;
  FlightProofs proofs;
  proofs.certificate_matches = [&](Bytes) {
    ++asked;
    return false;
  };
  proofs.server_key_exchange_signed = [&](Bytes c, Bytes h, Bytes x) {
    return Datagram(c.begin(), c.end()) == wrong && Datagram(h.begin(), h.end()) == hello &&
           Datagram(x.begin(), x.end()) == exchange;
  };
  DtlsHandshakeGate gate(false, proofs);
  HandshakeExpectation now;
  now.hello_sent_after = 0;
  now.message_types = {dtls_message::server_hello};
  offer_all(gate, server_flight(hello, wrong, exchange, request), now, 1);
  auto fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].body, hello);
  now.next_message_seq = 1;
  now.message_types = {dtls_message::certificate};
  fed = read_fed(gate.next(now));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].body, wrong);
  EXPECT_EQ(asked, 1) << "asked once for each certificate";
}

}  // namespace
}  // namespace molvex_platform::webrtc
