// Data-channel throughput between two associations in one process: 16 KiB binary chunks under the
// file sender's rule (pause above 1 MiB buffered, resume at 256 KiB), as the file channel runs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webrtc/sctp/sctp_association.hpp"
#include "platform/webrtc/sctp/testing/datagram_pipe.hpp"

namespace {

using namespace molvex_platform::webrtc;
using namespace std::chrono_literals;

// Sends total = argument MiB in 16 KiB chunks: 64 MiB gives 4096 sends per iteration. The pipe
// carries datagrams between the two associations, host on sender 0 and viewer on sender 1.
void BM_SctpTransfer(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  constexpr std::size_t kChunk = 16 * 1024;
  testing::DatagramPipe pipe;
  std::mutex mutex;
  std::condition_variable announced;
  std::shared_ptr<DataChannel> remote;
  SctpCallbacks host_callbacks;
  host_callbacks.send = pipe.sender(0);
  SctpCallbacks viewer_callbacks;
  viewer_callbacks.send = pipe.sender(1);
  // The viewer learns of the host's channel through this callback. `remote` is shared with the
  // waiting thread under `mutex`.
  viewer_callbacks.on_data_channel = [&](std::shared_ptr<DataChannel> channel) {
    std::lock_guard lock(mutex);
    remote = std::move(channel);
    announced.notify_all();
  };
  SctpAssociation host({}, host_callbacks);
  SctpAssociation viewer({}, viewer_callbacks);
  pipe.attach(&host, &viewer);
  // The host is the DTLS server and the viewer the DTLS client; the channel is created before
  // either starts.
  auto file = host.create_data_channel("file", {}).channel;
  host.start(SctpSide::dtls_server);
  viewer.start(SctpSide::dtls_client);
  {
    std::unique_lock lock(mutex);
    announced.wait_for(lock, 10s, [&] { return remote != nullptr; });
  }
  // Each end's first event is taken as its open. Any of the 10 s waits running out gives up after
  // detaching the pipe.
  if (!remote || !file->wait_next_event(10s) || !remote->wait_next_event(10s)) {
    state.SkipWithError("association did not come up");
    pipe.detach();
    return;
  }
  std::condition_variable low;
  // The callback only wakes the sender. The sender's predicate reads buffered_amount itself, and
  // its 1 s limit bounds a wait whose wake-up came too early.
  file->set_buffered_amount_low(256 * 1024, [&] {
    std::lock_guard lock(mutex);
    low.notify_all();
  });
  std::vector<std::byte> chunk(kChunk, std::byte{0x42});
  for (auto _ : state) {
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < total; sent += kChunk) {
        std::unique_lock lock(mutex);
        // The wait holds back a send while more than 1 MiB is buffered. If 1 s passes, the chunk
        // is sent anyway.
        low.wait_for(lock, 1s, [&] { return file->buffered_amount() <= 1024 * 1024; });
        lock.unlock();
        file->send_binary(chunk);
      }
    });
    std::size_t received = 0;
    // The main thread counts binary bytes and skips any other event. A 10 s silence ends the count
    // early.
    while (received < total) {
      auto event = remote->wait_next_event(10s);
      if (!event) break;
      if (auto* binary = std::get_if<BinaryMessage>(&*event)) received += binary->data.size();
    }
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
  pipe.detach();
}
BENCHMARK(BM_SctpTransfer)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
