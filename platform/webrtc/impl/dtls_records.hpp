#pragma once
// DTLS 1.2 records and handshake fragments as they arrive from the peer's address, read without
// trusting a byte (RFC 6347 sections 4.1 and 4.2.2), and the shape of each handshake message that
// travels before the peer is authenticated (RFC 5246 section 7.4, RFC 8422 section 5).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

namespace dtls_content {
inline constexpr std::uint8_t change_cipher_spec = 20;
inline constexpr std::uint8_t alert = 21;
inline constexpr std::uint8_t handshake = 22;
inline constexpr std::uint8_t application_data = 23;
}  // namespace dtls_content

namespace dtls_message {
inline constexpr std::uint8_t client_hello = 1;
inline constexpr std::uint8_t server_hello = 2;
inline constexpr std::uint8_t hello_verify_request = 3;
inline constexpr std::uint8_t certificate = 11;
inline constexpr std::uint8_t server_key_exchange = 12;
inline constexpr std::uint8_t certificate_request = 13;
inline constexpr std::uint8_t server_hello_done = 14;
inline constexpr std::uint8_t certificate_verify = 15;
inline constexpr std::uint8_t client_key_exchange = 16;
}  // namespace dtls_message

inline constexpr std::size_t kDtlsRecordHeaderSize = 13;
inline constexpr std::size_t kDtlsFragmentHeaderSize = 12;

struct DtlsRecord {
  std::uint8_t type = 0;
  std::uint16_t version = 0;  // 0xFEFD for DTLS 1.2
  std::uint16_t epoch = 0;
  std::uint64_t sequence = 0;  // 48 bits
  Bytes body;
  Bytes whole;  // header and body
};

// The records of one datagram, in order. A header cut short or a length that runs past the end
// stops the reading: what follows cannot be told from noise. `rest_unread` says so.
struct DatagramRecords {
  std::vector<DtlsRecord> records;
  bool rest_unread = false;
};
DatagramRecords split_records(Bytes datagram);

struct HandshakeFragment {
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // of the whole message
  std::uint16_t message_seq = 0;
  std::uint32_t offset = 0;
  Bytes bytes;
};

// The fragments of a plaintext handshake record's body; none unless every fragment is whole within
// the record and lies within its message, and the message is at most `max_message` bytes.
std::optional<std::vector<HandshakeFragment>> split_fragments(Bytes body, std::uint32_t max_message);

// True when `body` has the layout of a handshake message of `type` sent before the Finished of a
// DTLS 1.2 handshake with ECDHE suites: every length field adds up to exactly the bytes there. A
// blind forgery almost never does; a well-formed one still reaches OpenSSL.
bool well_formed_message(std::uint8_t type, Bytes body);

// A record around `body`.
std::vector<std::uint8_t> make_record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch,
                                      std::uint64_t sequence, Bytes body);
// One whole handshake message as plaintext records, one fragment each, concatenated; the first
// record takes `sequence` and the rest the numbers after it (returned: the next unused number).
std::uint64_t append_message_records(std::vector<std::uint8_t>& out, std::uint16_t version, std::uint64_t sequence,
                                     std::uint8_t type, std::uint16_t message_seq, Bytes body);

}  // namespace molvex_platform::webrtc
