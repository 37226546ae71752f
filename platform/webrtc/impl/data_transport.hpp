#pragma once
// The data channels of one connection. The SCTP association is made with the connection, so the
// application can create channels before the offer; the answer later gives the peer's SCTP port and
// largest message size, and the association starts once DTLS is connected. Packets go down as
// DTLS application records on the network thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/sctp/packet_batch.hpp"
#include "platform/webrtc/sctp/sctp_association.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc {

struct DataTransportHooks {
  std::function<void(const PacketBatch&)> send_records;         // network thread: a burst, in order
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;  // network thread: the peer opened one
};

class DataTransport {
 public:
  DataTransport(NetworkThread& thread, DataTransportHooks hooks);
  ~DataTransport();  // network thread or after it stopped; close()
  DataTransport(const DataTransport&) = delete;
  DataTransport& operator=(const DataTransport&) = delete;

  // Any thread.
  CreateChannelResult create_channel(std::string label, DataChannelInit init);

  // Network thread. Both descriptions are set: none when the answer carried no data section, which
  // ends the channels made so far.
  void configure(const std::optional<sdp::NegotiatedData>& data);
  void on_dtls_state(DtlsState state, DtlsRole role);
  void receive(Bytes record);
  // Aborts the association; the ABORT is posted ahead of anything the caller posts afterwards.
  void close();

 private:
  NetworkThread& thread_;
  DataTransportHooks hooks_;
  // Tasks posted from the SCTP thread check this: the transport may be gone when they run.
  std::shared_ptr<std::atomic<bool>> alive_;
  // Packets from the SCTP thread waiting for the network thread, in order.
  struct Outbox {
    std::mutex mutex;
    PacketBatch packets;
    bool posted = false;  // a task that will take them is on its way
    PacketBatch taken;    // network thread: the burst being sent
  };
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<SctpAssociation> association_;
  bool negotiated_ = false;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace molvex_platform::webrtc
