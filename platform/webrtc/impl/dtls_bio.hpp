#pragma once
// The BIO OpenSSL writes its DTLS datagrams through: each write is one datagram, handed to the
// transport below, kept for a burst being sealed, or collected as a flight.
#include <cstdint>
#include <vector>

#include "platform/webrtc/impl/transport.hpp"

typedef struct bio_method_st BIO_METHOD;

namespace molvex_platform::webrtc {

// Where OpenSSL's datagrams go: the transport below, or the burst being sealed; during the
// handshake they are collected as a flight and sent packed.
struct DtlsOutput {
  Transport* lower = nullptr;
  PacketBatch* burst = nullptr;
  std::vector<std::vector<std::uint8_t>>* flight = nullptr;
};

// A sink whose data is a DtlsOutput (BIO_set_data).
BIO_METHOD* datagram_out_method();

}  // namespace molvex_platform::webrtc
