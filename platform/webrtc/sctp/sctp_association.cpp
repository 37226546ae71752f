/*
 * Forwards each public call to a shared AssociationCore, which does the work; the destructor calls
 * close(), so destroying the association waits just as close() does.
 */
#include "platform/webrtc/sctp/sctp_association.hpp"

#include "platform/webrtc/sctp/impl/association_core.hpp"

namespace molvex_platform::webrtc {

SctpAssociation::SctpAssociation(SctpConfig config, SctpCallbacks callbacks)
    : core_(std::make_shared<impl::AssociationCore>(config, std::move(callbacks))) {}

SctpAssociation::~SctpAssociation() { close(); }

CreateChannelResult SctpAssociation::create_data_channel(std::string label, DataChannelInit init) {
  return core_->create_channel(std::move(label), std::move(init));
}

void SctpAssociation::start(SctpSide side) { core_->start(side); }

void SctpAssociation::receive(std::span<const std::uint8_t> packet) { core_->receive(packet); }

// Blocks until the core finishes closing or its configured wait runs out.
void SctpAssociation::close() { core_->close_and_wait(); }

}  // namespace molvex_platform::webrtc
