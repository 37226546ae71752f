/*
 * Two SctpPeer records take the callbacks of the two associations, and SctpPairTest builds, starts
 * and tears them down. Each callback writes its peer's fields under the peer's mutex and then
 * notifies changed, so remote, wait_connected and wait_closed wake on the change and recheck it. A
 * test calls make, may create channels, then calls start; host is side 0 and viewer side 1 of the
 * pipe. The free helpers read one channel event each and pattern builds repeatable payloads for
 * byte-for-byte comparison.
 */
#pragma once
// Two associations in one process, joined by a datagram pipe: the host (DTLS server, odd streams)
// and the viewer (DTLS client, even streams), each recording what its callbacks report.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/sctp/sctp_association.hpp"
#include "platform/webrtc/sctp/testing/datagram_pipe.hpp"

namespace molvex_platform::webrtc::testing {

using namespace std::chrono_literals;

struct SctpPeer {
  std::unique_ptr<SctpAssociation> association;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  bool connected = false;
  std::optional<std::string> closed_reason;

  // The index-th channel the other side opened, waiting up to `wait`.
  std::shared_ptr<DataChannel> remote(std::size_t index, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex);
    // The predicate guards against spurious wakeups and a notify that came before the wait; on
    // timeout the size check below gives nullptr.
    changed.wait_for(lock, wait, [&] { return remote_channels.size() > index; });
    return remote_channels.size() > index ? remote_channels[index] : nullptr;
  }
  bool wait_closed(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex);
    // True once on_closed has stored a reason, whatever that reason holds; false if wait runs out
    // first.
    return changed.wait_for(lock, wait, [&] { return closed_reason.has_value(); });
  }
  bool wait_connected(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return connected; });
  }
  std::shared_ptr<DataChannel> create(const std::string& label, DataChannelInit init = {}) {
    auto result = association->create_data_channel(label, std::move(init));
    // A failed creation records a non-fatal failure with the error and still returns the channel
    // pointer as given.
    EXPECT_TRUE(result.channel) << result.error;
    return result.channel;
  }
};

class SctpPairTest : public ::testing::Test {
 protected:
  void make(SctpConfig host_config = {}, SctpConfig viewer_config = {}) {
    host.association = std::make_unique<SctpAssociation>(host_config, callbacks(host, 0));
    viewer.association = std::make_unique<SctpAssociation>(viewer_config, callbacks(viewer, 1));
    pipe.attach(host.association.get(), viewer.association.get());
  }
  void start() {
    host.association->start(SctpSide::dtls_server);
    viewer.association->start(SctpSide::dtls_client);
  }
  // The pipe is detached first, and both associations go while pipe and peers still exist, so the
  // references the callbacks captured stay valid to the end.
  void TearDown() override {
    pipe.detach();
    host.association.reset();
    viewer.association.reset();
  }

  DatagramPipe pipe;
  SctpPeer host;
  SctpPeer viewer;

 private:
  SctpCallbacks callbacks(SctpPeer& peer, int side) {
    SctpCallbacks c;
    c.send = pipe.sender(side);
    // Channels are kept in the order the other side's opens are announced; remote(index) reads
    // that order.
    c.on_data_channel = [&peer](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(peer.mutex);
      peer.remote_channels.push_back(std::move(channel));
      peer.changed.notify_all();
    };
    c.on_connected = [&peer] {
      std::lock_guard lock(peer.mutex);
      peer.connected = true;
      peer.changed.notify_all();
    };
    c.on_closed = [&peer](std::string reason) {
      std::lock_guard lock(peer.mutex);
      peer.closed_reason = std::move(reason);
      peer.changed.notify_all();
    };
    return c;
  }
};

inline std::optional<DataChannelEvent> next(DataChannel& channel, std::chrono::milliseconds wait = 10s) {
  return channel.wait_next_event(wait);
}

template <class T>
bool next_is(DataChannel& channel, std::chrono::milliseconds wait = 10s) {
  auto event = next(channel, wait);
  return event && std::holds_alternative<T>(*event);
}

inline std::optional<std::string> next_text(DataChannel& channel, std::chrono::milliseconds wait = 10s) {
  auto event = next(channel, wait);
  // Timeout and any non-text event both give nullopt; the event is gone either way.
  if (!event || !std::holds_alternative<TextMessage>(*event)) return std::nullopt;
  return std::get<TextMessage>(*event).text;
}

inline std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> out(size);
  // The seed is mixed into the state, then each byte is the top 8 bits of a linear congruential
  // step. For seed 0, x starts at 1, the first step gives 1015568748, and the first byte is
  // 1015568748 >> 24 = 60.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = std::byte(x >> 24);
  }
  return out;
}

}  // namespace molvex_platform::webrtc::testing
