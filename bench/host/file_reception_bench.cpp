// File reception end to end on this machine: the session side batching 16 KiB pieces as the page
// sends them, the writer thread writing and flushing to disk, the answer back. Into tmpfs
// (/dev/shm) and into the real disk (MOLVEX_BENCH_DISK_DIR, default /var/tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/files/file_receiver.hpp"

namespace molvex_host {
namespace {

namespace fs = std::filesystem;

void receive_one(const std::string& folder, std::uint64_t size, const std::vector<std::uint8_t>& piece) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WriterResult> results;
  FileWriter writer = start_file_writer("bench", [&](WriterResult r) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(r));
    cv.notify_all();
  });
  FileReceiver rx([&](FileWriterCommand c) { return writer.sender.send(std::move(c)); }, folder, {});
  rx.handle_file_message(FileStartMsg{"b", "bench.bin", size});
  std::string path;
  auto take_results = [&](bool wait) {
    std::vector<WriterResult> batch;
    {
      std::unique_lock lock(mutex);
      if (wait) cv.wait(lock, [&] { return !results.empty(); });
      batch.swap(results);
    }
    for (auto& r : batch) {
      if (auto* saved = std::get_if<WriterSaved>(&r)) path = saved->path;
      rx.send_file_done(r);
    }
  };
  for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
    // The page honours file-pause: wait for the writer while paused.
    while (rx.paused()) take_results(true);
    rx.accept_file_chunk(piece);
    take_results(false);
    (void)rx.take_outgoing();
  }
  rx.handle_file_message(FileEndMsg{"b"});
  while (path.empty()) take_results(true);
  stop_file_writer(writer);
  fs::remove(path);
}

void run(benchmark::State& state, const std::string& base) {
  std::string folder = base + "/molvex-bench-" + std::to_string(::getpid());
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::vector<std::uint8_t> piece(16384, 0xA5);
  for (auto _ : state) receive_one(folder, size, piece);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void BM_ReceiveIntoTmpfs(benchmark::State& state) { run(state, "/dev/shm"); }
void BM_ReceiveIntoDisk(benchmark::State& state) {
  const char* dir = std::getenv("MOLVEX_BENCH_DISK_DIR");
  run(state, dir ? dir : "/var/tmp");
}
BENCHMARK(BM_ReceiveIntoTmpfs)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveIntoDisk)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace molvex_host
