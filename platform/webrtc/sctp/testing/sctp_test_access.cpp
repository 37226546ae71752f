/*
 * Hands a raw message straight to the association core's inject(), without going through
 * SctpAssociation's own send path.
 */
#include "platform/webrtc/sctp/testing/sctp_test_access.hpp"

#include "platform/webrtc/sctp/impl/association_core.hpp"

namespace molvex_platform::webrtc {

void SctpTestAccess::send_raw(SctpAssociation& association, std::uint16_t stream_id, std::uint32_t ppid,
                              std::vector<std::byte> payload) {
  association.core_->inject(stream_id, ppid, std::move(payload));
}

}  // namespace molvex_platform::webrtc
