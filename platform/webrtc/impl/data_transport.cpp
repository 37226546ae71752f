#include "platform/webrtc/impl/data_transport.hpp"

#include <vector>

#include "core/base/log.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kDataTransportLog = "webrtc::data";
// close() waits this long for the SCTP thread; the connection's own close is bounded by a few seconds.
constexpr std::uint32_t kSctpCloseWaitMs = 1000;

}  // namespace

DataTransport::DataTransport(NetworkThread& thread, DataTransportHooks hooks)
    : thread_(thread),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      outbox_(std::make_shared<Outbox>()) {
  SctpConfig config;
  config.local_port = sdp::kSctpPort;
  config.remote_port = sdp::kSctpPort;
  config.local_max_message_size = sdp::kMaxMessageSize;  // what our descriptions announce
  config.close_wait_ms = kSctpCloseWaitMs;
  SctpCallbacks callbacks;
  // The SCTP thread must not wait on the network thread: packets are queued for it, and one task
  // takes every packet queued by the time it runs. One post (and one wake-up of the loop) per
  // burst instead of one per packet: that wake-up, not the encryption, limited a file transfer.
  callbacks.send = [this, alive = alive_, outbox = outbox_](std::span<const std::uint8_t> packet) {
    {
      std::lock_guard lock(outbox->mutex);
      outbox->packets.append(packet);
      if (outbox->posted) return;
      outbox->posted = true;
    }
    thread_.post([this, alive, outbox] {
      PacketBatch& burst = outbox->taken;  // network thread only
      {
        std::lock_guard lock(outbox->mutex);
        burst.swap(outbox->packets);
        outbox->posted = false;
      }
      // The whole burst goes down as one: DTLS seals it and ICE sends it in a few system calls.
      if (alive->load() && !burst.empty()) hooks_.send_records(burst);
      burst.clear();
    });
  };
  callbacks.on_data_channel = [this, alive = alive_](std::shared_ptr<DataChannel> channel) {
    thread_.post([this, alive, channel = std::move(channel)] {
      if (alive->load() && hooks_.on_channel) hooks_.on_channel(channel);
    });
  };
  callbacks.on_closed = [](std::string reason) { molvex_core::log::debug(kDataTransportLog, "SCTP ended: {}", reason); };
  association_ = std::make_unique<SctpAssociation>(config, std::move(callbacks));
}

DataTransport::~DataTransport() {
  close();
  alive_->store(false);
  association_.reset();
}

CreateChannelResult DataTransport::create_channel(std::string label, DataChannelInit init) {
  return association_->create_data_channel(std::move(label), std::move(init));
}

void DataTransport::configure(const std::optional<sdp::NegotiatedData>& data) {
  if (!data) {
    molvex_core::log::debug(kDataTransportLog, "the peer took no data channels");
    close();
    return;
  }
  negotiated_ = true;
  association_->set_remote(data->remote_sctp_port, data->remote_max_message_size);
}

void DataTransport::on_dtls_state(DtlsState state, DtlsRole role) {
  if (state == DtlsState::connected && negotiated_ && !started_ && !closed_) {
    started_ = true;
    association_->start(role == DtlsRole::client ? SctpSide::dtls_client : SctpSide::dtls_server);
  } else if (state == DtlsState::closed || state == DtlsState::failed) {
    close();  // the peer's close_notify or a broken transport ends every channel
  }
}

void DataTransport::receive(Bytes record) {
  if (started_ && !closed_) association_->receive(record);
}

void DataTransport::close() {
  if (closed_) return;
  closed_ = true;
  association_->close();
}

}  // namespace molvex_platform::webrtc
