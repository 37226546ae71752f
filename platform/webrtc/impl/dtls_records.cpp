/*
 * Splits a datagram into DTLS records and a plaintext handshake record into fragments, checks that
 * a pre-Finished handshake message's length fields add up exactly, and builds plaintext records
 * and fragmented messages to send. The checkers walk one ByteReader field by field, and
 * well_formed_message then demands that nothing is left over. split_records and split_fragments
 * hand back views into the caller's bytes, so those bytes must outlive the results.
 * append_message_records builds on make_record, numbering records from the sequence it is given.
 */
#include "platform/webrtc/impl/dtls_records.hpp"

#include <algorithm>

#include "platform/webrtc/bytes/byte_reader.hpp"

namespace molvex_platform::webrtc {
namespace {

using bytes::ByteReader;

ByteReader reader_over(Bytes data) { return ByteReader(std::as_bytes(data)); }

// A vector with a length prefix of `prefix` bytes and at least `min`, at most `max` bytes of content.
bool skip_vector(ByteReader& r, int prefix, std::size_t min, std::size_t max) {
  // A prefix of 1 or 2 reads that many bytes; any other value reads three.
  std::size_t n = prefix == 1 ? r.u8() : prefix == 2 ? r.u16() : r.u24();
  // Refusing a length past the remaining bytes keeps the skip inside the body: a prefix of 5 with
  // 3 bytes left fails here.
  if (!r.ok() || n < min || n > max || n > r.remaining()) return false;
  r.skip(n);
  return true;
}

// Hello extensions, present or not: each a type and a length-prefixed body, filling the block exactly.
bool extensions_fit(ByteReader& r) {
  // Hellos may end with no extensions block at all, so an empty remainder passes.
  if (r.remaining() == 0) return true;
  std::size_t block = r.u16();
  // Extensions come last, so the block length must cover exactly what remains; trailing bytes
  // fail.
  if (!r.ok() || block != r.remaining()) return false;
  while (r.remaining() > 0) {
    // The extension type is read but not checked.
    r.u16();
    if (!skip_vector(r, 2, 0, 0xFFFF)) return false;
  }
  return r.ok();
}

bool client_hello_fits(ByteReader& r) {
  r.skip(2 + 32);  // client_version, random
  // session_id holds at most 32 bytes, the cookie at most 255.
  if (!skip_vector(r, 1, 0, 32) || !skip_vector(r, 1, 0, 255)) return false;  // session_id, cookie
  std::size_t suites = r.u16();
  // Suites are 2 bytes each and at least one is needed: 4 bytes gives two suites, while 3 fails.
  if (!r.ok() || suites < 2 || suites % 2 != 0 || suites > r.remaining()) return false;
  r.skip(suites);
  // At least one compression method is required.
  if (!skip_vector(r, 1, 1, 255)) return false;  // compression_methods
  return extensions_fit(r);
}

bool server_hello_fits(ByteReader& r) {
  r.skip(2 + 32);
  if (!skip_vector(r, 1, 0, 32)) return false;
  // The cipher suite and compression method have fixed sizes and need no prefix.
  r.skip(2 + 1);  // cipher_suite, compression_method
  return r.ok() && extensions_fit(r);
}

bool certificate_fits(ByteReader& r) {
  std::size_t list = r.u24();
  // The 3-byte list length must equal the rest of the body.
  if (!r.ok() || list != r.remaining()) return false;
  while (r.remaining() > 0) {
    std::size_t n = r.u24();
    // An empty certificate entry is refused.
    if (!r.ok() || n == 0 || n > r.remaining()) return false;
    // Each certificate is DER: a SEQUENCE.
    if (std::to_integer<std::uint8_t>(r.bytes(n)[0]) != 0x30) return false;
  }
  return r.ok();
}

// ECDHE parameters over a named curve, then the TLS 1.2 signature (RFC 8422 section 5.4).
bool server_key_exchange_fits(ByteReader& r) {
  // Only curve type 3 passes; the 2-byte curve id after it is not checked.
  if (r.u8() != 3) return false;  // named_curve
  r.u16();
  // The public point takes 1 to 255 bytes behind a 1-byte prefix.
  if (!skip_vector(r, 1, 1, 255)) return false;
  r.u16();  // signature algorithm
  return skip_vector(r, 2, 1, 0xFFFF);
}

bool certificate_request_fits(ByteReader& r) {
  if (!skip_vector(r, 1, 1, 255)) return false;  // certificate_types
  std::size_t algorithms = r.u16();
  if (!r.ok() || algorithms < 2 || algorithms % 2 != 0 || algorithms > r.remaining()) return false;
  r.skip(algorithms);
  // The authorities list fills the rest exactly, each name 1 to 0xFFFF bytes.
  std::size_t authorities = r.u16();
  if (!r.ok() || authorities != r.remaining()) return false;
  while (r.remaining() > 0) {
    if (!skip_vector(r, 2, 1, 0xFFFF)) return false;
  }
  return r.ok();
}

}  // namespace

DatagramRecords split_records(Bytes datagram) {
  DatagramRecords out;
  while (!datagram.empty()) {
    // A header is type, version (2), epoch (2), sequence (6) and length (2), the length sitting at
    // bytes 11 and 12.
    if (datagram.size() < kDtlsRecordHeaderSize) {
      out.rest_unread = true;
      break;
    }
    // Bytes 0x01 0x00 give a length of 256.
    const std::size_t length = std::size_t{datagram[11]} << 8 | datagram[12];
    // The subtraction cannot wrap, since the size is at least the header size here.
    if (datagram.size() - kDtlsRecordHeaderSize < length) {
      out.rest_unread = true;
      break;
    }
    DtlsRecord record;
    record.type = datagram[0];
    record.version = static_cast<std::uint16_t>(datagram[1] << 8 | datagram[2]);
    record.epoch = static_cast<std::uint16_t>(datagram[3] << 8 | datagram[4]);
    // Bytes 5 to 10 form the 48-bit sequence, big-endian.
    for (std::size_t i = 5; i < 11; ++i) record.sequence = record.sequence << 8 | datagram[i];
    record.whole = datagram.first(kDtlsRecordHeaderSize + length);
    record.body = record.whole.subspan(kDtlsRecordHeaderSize);
    out.records.push_back(record);
    // The next record starts right after this one's body.
    datagram = datagram.subspan(record.whole.size());
  }
  return out;
}

std::optional<std::vector<HandshakeFragment>> split_fragments(Bytes body, std::uint32_t max_message) {
  std::vector<HandshakeFragment> fragments;
  // An empty body holds no fragment and is refused.
  if (body.empty()) return std::nullopt;
  while (!body.empty()) {
    // A fragment header is type, length (3), message_seq (2), offset (3) and size (3).
    if (body.size() < kDtlsFragmentHeaderSize) return std::nullopt;
    ByteReader r = reader_over(body.first(kDtlsFragmentHeaderSize));
    HandshakeFragment f;
    f.type = r.u8();
    f.length = r.u24();
    f.message_seq = r.u16();
    f.offset = r.u24();
    const std::uint32_t size = r.u24();
    // A fragment never spans records, and never runs past its message (OpenSSL ends the handshake
    // on either; RFC 6347 section 4.2.3).
    if (size > body.size() - kDtlsFragmentHeaderSize) return std::nullopt;
    // The offset is checked first so that length minus offset cannot wrap; length 100, offset 90
    // and size 20 fails because 20 > 10.
    if (f.length > max_message || f.offset > f.length || size > f.length - f.offset) return std::nullopt;
    f.bytes = body.subspan(kDtlsFragmentHeaderSize, size);
    fragments.push_back(f);
    body = body.subspan(kDtlsFragmentHeaderSize + size);
  }
  return fragments;
}

bool well_formed_message(std::uint8_t type, Bytes body) {
  ByteReader r = reader_over(body);
  bool fits = false;
  switch (type) {
    case dtls_message::client_hello: fits = client_hello_fits(r); break;
    case dtls_message::server_hello: fits = server_hello_fits(r); break;
    case dtls_message::hello_verify_request:
      // server_version comes first, then a cookie of 0 to 255 bytes.
      r.skip(2);
      fits = skip_vector(r, 1, 0, 255);
      break;
    case dtls_message::certificate: fits = certificate_fits(r); break;
    case dtls_message::server_key_exchange: fits = server_key_exchange_fits(r); break;
    case dtls_message::certificate_request: fits = certificate_request_fits(r); break;
    // ServerHelloDone has an empty body, which the leftover check below enforces.
    case dtls_message::server_hello_done: fits = true; break;
    case dtls_message::certificate_verify:
      r.u16();
      fits = skip_vector(r, 2, 1, 0xFFFF);
      break;
    // An ECDHE client key exchange is a point behind a 1-byte prefix.
    case dtls_message::client_key_exchange: fits = skip_vector(r, 1, 1, 255); break;
    default: return false;  // never sent in the clear by a DTLS 1.2 peer of ours
  }
  // Every type must also use up exactly the bytes given.
  return fits && r.ok() && r.remaining() == 0;
}

std::vector<std::uint8_t> make_record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch,
                                      std::uint64_t sequence, Bytes body) {
  std::vector<std::uint8_t> out{type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                                static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  // Only the low 48 bits of the sequence are written.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sequence >> shift));
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::uint64_t append_message_records(std::vector<std::uint8_t>& out, std::uint16_t version, std::uint64_t sequence,
                                     std::uint8_t type, std::uint16_t message_seq, Bytes body) {
  // A plaintext record holds at most 2^14 bytes (RFC 6347 section 4.1, after RFC 5246 section 6.2.1).
  constexpr std::size_t kMostPerRecord = 16384 - kDtlsFragmentHeaderSize;
  const auto length = static_cast<std::uint32_t>(body.size());
  std::size_t offset = 0;
  // The do-while means an empty body still yields one record, carrying a zero-size fragment.
  do {
    // A 20000-byte body with 16372 bytes allowed per record gives fragments of 16372 and then
    // 3628, in two records.
    const std::size_t size = std::min(kMostPerRecord, body.size() - offset);
    std::vector<std::uint8_t> fragment;
    fragment.reserve(kDtlsFragmentHeaderSize + size);
    auto u24 = [&](std::size_t v) {
      fragment.push_back(static_cast<std::uint8_t>(v >> 16));
      fragment.push_back(static_cast<std::uint8_t>(v >> 8));
      fragment.push_back(static_cast<std::uint8_t>(v));
    };
    fragment.push_back(type);
    // Each fragment repeats the whole message's length, so the peer can reassemble it.
    u24(length);
    fragment.push_back(static_cast<std::uint8_t>(message_seq >> 8));
    fragment.push_back(static_cast<std::uint8_t>(message_seq));
    u24(offset);
    u24(size);
    fragment.insert(fragment.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                    body.begin() + static_cast<std::ptrdiff_t>(offset + size));
    // Handshake records go out in epoch 0, each taking the next sequence number.
    auto record = make_record(dtls_content::handshake, version, 0, sequence++, fragment);
    out.insert(out.end(), record.begin(), record.end());
    offset += size;
  } while (offset < body.size());
  return sequence;
}

}  // namespace molvex_platform::webrtc
