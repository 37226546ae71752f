#include "platform/webrtc/impl/dtls_bio.hpp"

#include <openssl/bio.h>

namespace molvex_platform::webrtc {
namespace {

// Each write OpenSSL makes is one datagram: handed to the transport below at once, or kept for the
// burst being encrypted.
int bio_write(BIO* bio, const char* data, int length) {
  auto* out = static_cast<DtlsOutput*>(BIO_get_data(bio));
  if (out != nullptr && length > 0) {
    Bytes datagram(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
    if (out->flight != nullptr) {
      out->flight->emplace_back(datagram.begin(), datagram.end());  // sent packed, once the flight is written
    } else if (out->burst != nullptr) {
      out->burst->append(datagram);
    } else {
      out->lower->send(datagram);
    }
  }
  return length;  // a lost datagram is DTLS's to retransmit
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return 0;  // SSL_OP_NO_QUERY_MTU: we set the MTU ourselves
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

}  // namespace

BIO_METHOD* datagram_out_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "molvex-dtls-out");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    BIO_meth_set_destroy(m, [](BIO*) { return 1; });
    return m;
  }();
  return method;
}

}  // namespace molvex_platform::webrtc
