// Data-channel throughput between two peer connections on 127.0.0.1 (ICE, DTLS and SCTP over real
// UDP sockets): 256 KiB binary messages on a reliable ordered channel, the sender pausing above
// 1 MiB buffered and resuming at the 256 KiB low mark, as the page's file sender does.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webrtc/testing/loopback_pair.hpp"

namespace {

using namespace molvex_platform::webrtc;
using namespace std::chrono_literals;

// Each iteration moves 64 MiB in messages of the argument's size in KiB: 256 KiB gives 256
// messages and 16 KiB gives 4096. The channel is created on peer a before negotiation; peer b's
// copy turns up in b_events.channels.
void BM_DataChannelLoopback(benchmark::State& state) {
  const std::size_t message = static_cast<std::size_t>(state.range(0)) * 1024;
  const std::size_t total = 64u * 1024 * 1024;
  testing::PeerPair pair(testing::loopback_data_config(), testing::loopback_data_config());
  auto created = pair.a->create_data_channel("file", {});
  if (!std::holds_alternative<std::shared_ptr<DataChannel>>(created)) {
    state.SkipWithError("create_data_channel failed");
    return;
  }
  auto local = std::get<std::shared_ptr<DataChannel>>(created);
  // Negotiation fails on a non-empty error string. The wait then gives peer b up to 10 s to
  // announce the channel.
  if (!pair.negotiate().empty() ||
      !pair.b_events.wait([&] { return !pair.b_events.channels.empty(); }, 10s)) {
    state.SkipWithError("no connection");
    return;
  }
  std::shared_ptr<DataChannel> remote;
  {
    // channels is filled from peer b's event thread, so it is read under the same mutex.
    std::lock_guard lock(pair.b_events.mutex);
    remote = pair.b_events.channels.front();
  }
  // Both ends must see their open event before timing starts. Otherwise the reader below would
  // take the remote open event for a non-binary message and stop early.
  auto opened = local->wait_next_event(10s);
  if (!opened || !std::holds_alternative<ChannelOpened>(*opened)) {
    state.SkipWithError("channel did not open");
    return;
  }
  (void)remote->wait_next_event(10s);  // its open event

  std::mutex mutex;
  std::condition_variable low;
  bool below = false;
  // The callback fires when the buffered amount falls to 256 KiB. `below` records that it fired,
  // so a notify that comes before the sender waits is not lost.
  local->set_buffered_amount_low(256 * 1024, [&] {
    std::lock_guard lock(mutex);
    below = true;
    low.notify_all();
  });
  std::vector<std::byte> chunk(message, std::byte{0x5A});
  for (auto _ : state) {
    std::size_t received = 0;
    // `received` is written only by this thread and read by the main thread after join(), which
    // orders the two. A 10 s silence or any non-binary event ends the reader short of `total`.
    std::thread reader([&] {
      while (received < total) {
        auto event = remote->wait_next_event(10s);
        if (!event || !std::holds_alternative<BinaryMessage>(*event)) return;
        received += std::get<BinaryMessage>(*event).data.size();
      }
    });
    // Above 1 MiB buffered, the sender waits for the low mark, but for at most 50 ms. After that
    // it sends anyway.
    for (std::size_t sent = 0; sent < total; sent += message) {
      if (local->buffered_amount() > 1024 * 1024) {
        std::unique_lock lock(mutex);
        below = false;
        low.wait_for(lock, 50ms, [&] { return below; });
      }
      if (local->send_binary(chunk)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    reader.join();
    if (received != total) state.SkipWithError("not everything arrived");
  }
  // Bytes are counted as `total` per iteration, so an iteration that skipped still counts 64 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_DataChannelLoopback)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
