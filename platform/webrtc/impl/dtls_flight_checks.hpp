#pragma once
// What of the peer's handshake can be proven before OpenSSL reads it. Nothing in the clear is
// authenticated by the record layer, and OpenSSL cannot un-read a message: a forged one that fits
// decides the handshake. But the peer's certificate must match the remote description, and its key
// signs the rest: the server's ServerKeyExchange covers both hellos' randoms (so its ServerHello as
// well), and the client's CertificateVerify covers the whole transcript up to its ClientKeyExchange
// (RFC 5246 sections 7.4.3 and 7.4.8, RFC 8422 section 5.4). Someone who only knows the peer's
// address can forge none of these.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

// The SHA-256 fingerprint ("AB:CD:...") of the first certificate of a Certificate message's body;
// empty when there is none or it does not parse.
std::string certificate_message_fingerprint(Bytes certificate_body);

// True when the ServerKeyExchange's signature, made with the key of the Certificate message's first
// certificate, covers our client random, the ServerHello's random and the ECDHE parameters.
bool server_key_exchange_signed(Bytes certificate_body, Bytes client_random, Bytes server_hello_body,
                                Bytes server_key_exchange_body);

// True when the CertificateVerify's signature, made with the key of the Certificate message's first
// certificate, covers `transcript` (every handshake message before it, as append_transcript lays
// them out).
bool certificate_verify_signed(Bytes certificate_body, Bytes transcript, Bytes certificate_verify_body);

// One handshake message as the transcript holds it: the DTLS header as if it had been sent in a
// single fragment, then its body (RFC 6347 section 4.2.6).
void append_transcript(std::vector<std::uint8_t>& transcript, std::uint8_t type, std::uint16_t message_seq, Bytes body);

}  // namespace molvex_platform::webrtc
